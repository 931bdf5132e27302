#include "render/verification_block.h"

#include "render/qr.h"
#include "render/text_encoding.h"
#include "render/verify_site.h"

#include <string>

namespace corvane {

void push_verification_block(PageOps& ops, const Receipt& r) {
  const std::string url = verify_url(r.receipt_id);
  const std::string host(verify_site_host());

  push_rule(ops, 88);
  push_text(ops, "VERIFY THIS RECEIPT", Font::helvetica_bold, colour::black, 18, 82, 13);
  push_text(ops, "(any of the methods below works offline)", Font::helvetica_oblique, colour::black, 78, 82.5f, 8.5f);

  push_text(ops, "1.  Click", Font::helvetica_bold, colour::black, 18, 74.5f, 10.5f);
  push_text(ops, "\u2192", Font::helvetica, colour::black, 34, 74.5f, 10.5f);
  push_text(ops, url, Font::courier, colour::link_blue, 39, 74.5f, 10);
  ops.emplace_back(op::LinkAnnotation{mm_to_pt(39), mm_to_pt(73.5f),
                                      mm_to_pt(static_cast<float>(utf8_length(url)) * 1.7f), mm_to_pt(4.5f), url});

  push_text(ops, "2.  Type", Font::helvetica_bold, colour::black, 18, 67, 10.5f);
  push_text(ops, "\u2192", Font::helvetica, colour::black, 34, 67, 10.5f);
  push_text(ops, "Code", Font::helvetica, colour::black, 39, 67, 10);
  push_text(ops, format_short_code(r.log_entry_hash_hex), Font::courier_bold, colour::black, 51, 67, 11);
  push_text(ops, "at " + host + "/v", Font::helvetica, colour::black, 88, 67, 10);

  push_text(ops, "3.  Drag", Font::helvetica_bold, colour::black, 18, 59.5f, 10.5f);
  push_text(ops, "\u2192", Font::helvetica, colour::black, 34, 59.5f, 10.5f);
  push_text(ops, "Drop this PDF onto", Font::helvetica, colour::black, 39, 59.5f, 10);
  push_text(ops, host + "/verify", Font::courier, colour::link_blue, 74, 59.5f, 10);
  push_text(ops, "(the signed JSON receipt is embedded in this PDF \u2014 no internet needed)", Font::helvetica_oblique,
            colour::black, 39, 55.5f, 8);

  if (auto qr = encode_qr(url)) push_qr_code(ops, *qr, 172, 58, 20);
  push_text(ops, "or scan on mobile", Font::helvetica_oblique, colour::black, 171, 55, 7.5f);
}

void push_provenance_and_footer(PageOps& ops, const Receipt& r) {
  const Manifest& m = r.signed_root.manifest;
  push_rule(ops, 50);
  push_text(ops, "Cryptographic provenance", Font::helvetica_bold, colour::black, 18, 45, 9.5f);
  const LabelledRow rows[] = {
      {"Merkle root", m.merkle_root_hex, 40},
      {"Log entry", r.log_entry_hash_hex, 36},
      {"Signature", utf8_prefix(r.signed_root.signature_b64, 64), 32},
      {"Public key", m.practitioner_pubkey_b64, 28},
  };
  push_labelled_rows(ops, rows, {Font::helvetica_bold, Font::courier, colour::provenance_grey, 18, 40, 7.5f});
  push_text(ops, "Receipt records metadata only. No document content was captured.", Font::helvetica_oblique,
            colour::black, 18, 15, 7);
}

}  // namespace corvane
