// The receipt file: PDF, start marker, receipt JSON, end marker.
#include "render/embed.h"

#include "base/json_read.h"
#include "render/pdf_probe.h"
#include "render/receipt_fixture.h"
#include "render/receipt_pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Serialises the receipt with the same writer the file embeds, giving the exact bytes the JSON
// section must hold.
std::string receipt_json(const Receipt& r) {
  std::string json;
  write_receipt_json(r, json);
  return json;
}

TEST(EmbedReceiptJson, FramingIsExact) {
  const Receipt r = testing::full_receipt();
  const std::string pdf = testing::pdf_of(r);
  const std::string json = receipt_json(r);
  const std::string file = testing::file_of(r);

  // The 34 bytes are the two markers with their line feeds: 19 for the start marker and 15 for the
  // end marker.
  ASSERT_EQ(file.size(), pdf.size() + json.size() + 34);
  EXPECT_EQ(file.substr(0, pdf.size()), pdf);
  EXPECT_TRUE(pdf.ends_with("%%EOF\n") || pdf.ends_with("%%EOF")) << "the writer's own end marker ends the PDF";
  EXPECT_EQ(file.substr(pdf.size(), 19), "\n%%RECEIPT-JSON-V1\n");
  EXPECT_EQ(file.substr(pdf.size() + 19, json.size()), json);
  EXPECT_EQ(file.substr(pdf.size() + 19 + json.size()), "\n%%RECEIPT-END\n");
  EXPECT_EQ(file.back(), '\n');
}

TEST(EmbedReceiptJson, VerifierCutsOutTheExactJsonEvenWithMarkersInTheValues) {
  Receipt r = testing::full_receipt();
  // Marker text is placed inside values; the JSON writer must escape the line feeds so the markers
  // never stand on a line of their own.
  r.matter_reference = "line one\nline two \n%%RECEIPT-JSON-V1\n and \n%%RECEIPT-END\n";
  r.events.push_back(testing::proof_of(ContentPasted{{}, {}, "Word", "Draft\n%%RECEIPT-END\n", 3}));
  const std::string file = testing::file_of(r);
  const std::string json = testing::cut_receipt_json(file);

  // A verifier cuts from the last start marker to the final end marker and must get the writer's
  // exact bytes back.
  EXPECT_EQ(json, receipt_json(r));
  EXPECT_THAT(json, Not(HasSubstr("\n")));
  EXPECT_THAT(json,
              HasSubstr(R"("matter_reference":"line one\nline two \n%%RECEIPT-JSON-V1\n and \n%%RECEIPT-END\n")"));
  EXPECT_THAT(json, HasSubstr(R"("destination_doc_title":"Draft\n%%RECEIPT-END\n")"));
  EXPECT_TRUE(parse_json_value(json).ok());

  // The page draws the values too, but never with a raw line feed.
  const size_t first = file.find("\n%%RECEIPT-JSON-V1\n");
  // The first and last matches are the same, so the start marker with its line feeds appears once,
  // and the page's drawn text never adds a copy.
  EXPECT_EQ(first, file.rfind("\n%%RECEIPT-JSON-V1\n"));
  // The end marker with its line feeds appears only as the file's last 15 bytes.
  EXPECT_EQ(file.find("\n%%RECEIPT-END\n"), file.size() - 15);
}

}  // namespace
}  // namespace corvane
