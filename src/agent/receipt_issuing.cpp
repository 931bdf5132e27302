#include "agent/receipt_issuing.h"

#include "agent/receipt_file_name.h"
#include "agent/session_store.h"
#include "base/diag.h"
#include "base/named_thread.h"
#include "base/text.h"
#include "receipts/manifest.h"
#include "receipts/merkle.h"
#include "receipts/receipt.h"
#include "receipts/receipts_log.h"
#include "render/embed.h"
#include "render/pdf_writer.h"
#include "render/receipt_pdf.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {

namespace {

Error no_events_for(std::string_view document) {
  return Error(fmt::format("no events for {} \u2014 has it been saved this session?", document));
}

// A save of the document: a FileSave whose basename is not blank and has
// the key.
bool is_save_of(const Event& e, std::string_view key) {
  const auto* save = std::get_if<FileSave>(&e.kind);
  return save != nullptr && !trim_unicode_whitespace(save->basename).empty() && document_key(save->basename) == key;
}

// Whether copy_time lies less than 3 s from paste_time − age, in either
// direction. UtcTime's 128-bit ticks hold the difference of any two times.
bool copied_near(UtcTime copy_time, UtcTime paste_time, uint32_t age_secs) {
  using namespace std::chrono_literals;
  const auto d = copy_time - paste_time + std::chrono::seconds(age_secs);
  return d > -3s && d < 3s;
}

// Marks, for each paste into another document with a known AI source, the
// last-recorded copy from that source made about source_age_secs before it.
void exclude_copies_pasted_elsewhere(const std::vector<Event>& events, DocumentSelection& sel) {
  sel.excluded.assign(events.size(), false);
  for (const auto& e : events) {
    const auto* paste = std::get_if<ContentPasted>(&e.kind);
    if (paste == nullptr || !sel.in_window(e.timestamp) || !paste->destination_doc_title || !paste->source_app ||
        !paste->source_age_secs || contains_ignore_case(*paste->destination_doc_title, sel.key)) {
      continue;
    }
    for (size_t j = events.size(); j-- > 0;) {
      const auto* copy = std::get_if<ContentCopied>(&events[j].kind);
      if (copy != nullptr && copy->source_app == *paste->source_app &&
          copied_near(events[j].timestamp, e.timestamp, *paste->source_age_secs)) {
        sel.excluded[j] = true;
        break;
      }
    }
  }
}

}  // namespace

bool contains_ignore_case(std::string_view text, std::string_view needle) {
  return !needle.empty() && unicode_lower(text).find(needle) != std::string::npos;
}

bool DocumentSelection::in_window(UtcTime t) const {
  const bool after_lower = previous_save ? t > *previous_save : t >= first_event;
  return after_lower && t <= anchor_time;
}

Result<DocumentSelection> select_document(const std::vector<Event>& events, std::string_view document) {
  if (trim_unicode_whitespace(document).empty()) return no_events_for(document);
  DocumentSelection sel;
  sel.key = document_key(document);

  size_t anchor = events.size();
  while (anchor-- > 0 && !is_save_of(events[anchor], sel.key)) {
  }
  if (anchor >= events.size()) return no_events_for(document);
  sel.anchor = anchor;
  sel.anchor_time = events[anchor].timestamp;
  sel.first_event = events.front().timestamp;
  for (size_t i = anchor; i-- > 0;) {
    if (is_save_of(events[i], sel.key)) {
      sel.previous_save = events[i].timestamp;
      break;
    }
  }
  exclude_copies_pasted_elsewhere(events, sel);
  return sel;
}

bool event_matches_document(const DocumentSelection& sel, size_t pos, const Event& event) {
  if (pos == sel.anchor) return true;
  if (!sel.in_window(event.timestamp)) return false;
  if (pos < sel.excluded.size() && sel.excluded[pos]) return false;
  if (const auto* save = std::get_if<FileSave>(&event.kind)) return document_key(save->basename) == sel.key;
  if (const auto* paste = std::get_if<ContentPasted>(&event.kind))
    return !paste->destination_doc_title || contains_ignore_case(*paste->destination_doc_title, sel.key);
  return true;
}

namespace {

constexpr size_t kJsonChunk = size_t{256} << 10;
constexpr size_t kJsonBuffer = kJsonChunk + (size_t{16} << 10);  // a piece and the proof that ends it

// The first `count` events of a session as the receipt discloses them: all,
// or those at the selected positions.
class SessionEvents : public DisclosedEvents {
 public:
  SessionEvents(const std::vector<Event>& events, size_t count, const std::optional<std::vector<size_t>>& positions)
      : events_(events), count_(count), positions_(positions) {}
  size_t size() const override { return positions_ ? positions_->size() : count_; }
  const Event& at(size_t k) const override { return events_[position(k)]; }
  size_t position(size_t k) const { return positions_ ? (*positions_)[k] : k; }

 private:
  const std::vector<Event>& events_;
  size_t count_;
  const std::optional<std::vector<size_t>>& positions_;
};

// An event's bytes and leaf hash, for the proofs: each event's neighbour is
// needed once more by the next proof.
struct LeafOf {
  size_t index = SIZE_MAX;
  std::string bytes;
  Hash32 leaf{};
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// One call's share of a job's work, until the deadline on the clock.
class Share {
 public:
  Share(Clock& c, Deadline d) : clock(c), deadline(d) {}
  // Counts one event's work; whether the share is used up. The clock is
  // read every 64 events: reading it costs more than an event.
  bool used_up_by_event() { return deadline && ++events_ % 64 == 0 && past_deadline(); }
  bool past_deadline() { return deadline && clock.now_monotonic() >= *deadline; }

  Clock& clock;
  const Deadline deadline;

 private:
  size_t events_ = 0;
};

// What a stage came to: the job goes on (at its next stage, or done), or
// it pauses until the next call.
enum class Step { on, pause };

// A receipt's disk work, in the order it is handed over, on a thread of its
// own (started by the first task), so that neither a slow disk nor a sync
// holds the loop: the log append, opening the file, saving the PDF into it,
// the JSON's pieces, the final sync and name. Once a task fails the rest are
// skipped, and its error is kept.
class DiskWorker {
 public:
  ~DiskWorker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void post(std::function<Status()> task) {
    std::unique_lock lock(mu_);
    ++left_;
    if (!thread_.joinable() && !inline_) {
      auto started = spawn_thread("corvane-receipt", [this] { run(); });
      if (started) {
        thread_ = std::move(*started);
      } else {
        inline_ = true;  // no thread to be had: the work is done here
      }
    }
    if (inline_) {
      lock.unlock();
      finish(task());
      return;
    }
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }

  // Waits until at most `n` tasks are left, woken as each one finishes, or
  // until the deadline passes on clock; whether they are.
  bool wait_until_left(size_t n, Clock& clock, Deadline deadline) {
    std::unique_lock lock(mu_);
    while (left_ > n) {
      if (!deadline) {
        done_.wait(lock);
        continue;
      }
      const auto now = clock.now_monotonic();
      if (now >= *deadline) return false;
      done_.wait_for(lock, *deadline - now);
    }
    return true;
  }

  // The first failure, once no task is left.
  Status status() {
    std::lock_guard lock(mu_);
    return failed_ ? Status(*failed_) : ok_status();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<Status()> task = std::move(tasks_.front());
      tasks_.pop_front();
      const bool skip = failed_.has_value();
      lock.unlock();
      Status st = skip ? ok_status() : task();
      task = nullptr;  // what it held goes now
      finish(std::move(st));
      lock.lock();
    }
  }

  void finish(Status st) {
    std::lock_guard lock(mu_);
    if (!st && !failed_) failed_ = std::move(st).error();
    --left_;
    done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;    // the worker's: a task is queued, or stop
  std::condition_variable done_;  // the waiting side's: a task finished
  std::deque<std::function<Status()>> tasks_;
  size_t left_ = 0;
  std::optional<Error> failed_;
  bool stop_ = false;
  bool inline_ = false;
  std::thread thread_;
};

}  // namespace

void remove_stale_receipt_temporaries(const std::filesystem::path& output_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(output_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_receipt_temporary(it->path().filename().native())) continue;
    if (it->symlink_status(ec).type() == std::filesystem::file_type::regular) ::unlink(it->path().c_str());
  }
}

struct ReceiptJob::State {
  enum class Stage { hash, log, pages, json, named };

  // Inputs.
  SigningKey key;
  std::filesystem::path receipts_log, output_dir;
  LocalDate date;
  std::string label;
  Durability& durability;
  IdentityCertificate identity;
  size_t count;                                  // the session's events when the job started
  std::optional<std::vector<size_t>> positions;  // disclosed ones, for a document

  Stage stage = Stage::hash;
  std::optional<Result<IssuedReceipt>> outcome;  // once done
  size_t next = 0;                               // the next event (hash) or proof (json)
  Sha256Hasher hasher;
  std::string bytes;
  MerkleBuilder tree;
  CoverageBuilder coverage;
  size_t next_disclosed = 0;  // into positions, while hashing

  // From the log entry on.
  std::optional<LogEntry> entry;
  Receipt head;  // the receipt without its proofs
  std::filesystem::path pdf_path;
  std::string short_code;
  std::optional<StagedFile> file;
  std::optional<PdfWriter> writer;
  std::optional<ReceiptPageMaker> pages;
  PageOps page;
  std::string json;
  std::array<LeafOf, 2> leaves;
  size_t recent = 0;
  std::vector<ProofStep> path;

  DiskWorker disk;  // last: its tasks use the members above

  State(const SigningKey& k, Durability& d, const std::optional<std::string>& document)
      : key(k), durability(d), coverage(document) {}

  Step step(const std::vector<Event>& events, Share& share) {
    const SessionEvents disclosed(events, count, positions);
    switch (stage) {
      case Stage::hash:
        return hash_events(events, share);
      case Stage::log:
        return start_receipt(share);
      case Stage::pages:
        return make_pages(disclosed, share);
      case Stage::json:
        return write_proofs(events, disclosed, share);
      case Stage::named:
        return name_receipt(disclosed.size(), share);
    }
    return Step::pause;
  }

  // Every event of the session is committed to, disclosed or not; then the
  // signed root goes to the log.
  Step hash_events(const std::vector<Event>& events, Share& share) {
    for (; next < count; ++next) {
      if (share.used_up_by_event()) return Step::pause;
      const Event& e = events[next];
      bytes.clear();
      write_event_json(e, bytes);
      tree.add_leaf(merkle_leaf_hash(hasher.digest(as_bytes(bytes))));
      if (take_disclosed(next)) coverage.add(e);
    }
    tree.finish();
    disk.post([this] { return append_to_log(); });
    stage = Stage::log;
    return Step::on;
  }

  // Whether the event at pos is disclosed; hashing asks in session order.
  bool take_disclosed(size_t pos) {
    if (!positions) return true;
    if (next_disclosed >= positions->size() || (*positions)[next_disclosed] != pos) return false;
    ++next_disclosed;
    return true;
  }

  // Once the log entry is in: the receipt's head and name, its file opened.
  Step start_receipt(Share& share) {
    if (auto held = wait_for_disk(0, share)) return *held;
    // From here on the log entry stays, whatever fails.
    head = build_receipt(*entry, entry->signed_root, {}, label);
    head.identity = std::move(identity);
    head.coverage = std::move(coverage).finish();
    short_code = format_short_code(entry->entry_hash_hex);
    pdf_path = output_dir / receipt_file_name(short_code);
    disk.post([this] { return open_file(); });
    writer.emplace(receipt_pdf_writer());
    pages.emplace(head);
    stage = Stage::pages;
    return Step::on;
  }

  // The document a page at a time; then it is saved into the file, and the
  // JSON begins.
  Step make_pages(const DisclosedEvents& disclosed, Share& share) {
    while (pages->next_page(disclosed, page)) {
      writer->add_page(page);
      if (share.past_deadline()) return Step::pause;
    }
    pages.reset();
    page = PageOps();
    disk.post([this] { return save_pdf(); });
    json.reserve(kJsonBuffer);
    json = kReceiptJsonStart;
    write_receipt_json_head(head, json);
    next = 0;
    stage = Stage::json;
    return Step::on;
  }

  // The proofs, handed to the disk in pieces; then the JSON's end, and the
  // file on disk and named.
  Step write_proofs(const std::vector<Event>& events, const SessionEvents& disclosed, Share& share) {
    for (; next < disclosed.size(); ++next) {
      if (json.size() >= kJsonChunk) {
        // At most one piece waits for the disk while the next is made.
        if (auto held = wait_for_disk(1, share)) return *held;
        hand_over_json(true);
      }
      if (share.used_up_by_event()) return Step::pause;
      write_proof(events, disclosed.position(next));
    }
    write_receipt_json_tail(head, json);
    json += kReceiptJsonEnd;
    hand_over_json(false);
    // On disk, then named: a receipt never stands under its name half written.
    disk.post([this] { return file->commit(durability); });
    stage = Stage::named;
    return Step::on;
  }

  Step name_receipt(size_t disclosed_count, Share& share) {
    if (auto held = wait_for_disk(0, share)) return *held;
    outcome = IssuedReceipt{pdf_path, short_code, disclosed_count, entry->seq};
    return Step::on;
  }

  // Nothing once the disk has done all but `left` of its tasks; else what
  // the stage comes to: a pause while it has not, the job's end with the
  // error of a task that failed.
  std::optional<Step> wait_for_disk(size_t left, Share& share) {
    if (!disk.wait_until_left(left, share.clock, share.deadline)) return Step::pause;
    if (Status st = disk.status(); !st) {
      outcome = std::move(st).error();
      return Step::on;
    }
    return std::nullopt;
  }

  // The disk's tasks, on its thread.
  Status append_to_log() {
    SignedRoot signed_root = sign_manifest(build_manifest(key, date, count, tree.root()), key);
    auto appended = append_log_entry(receipts_log, std::move(signed_root), durability);
    if (!appended) return std::move(appended).error();
    entry = std::move(*appended);
    return ok_status();
  }
  Status open_file() {
    if (auto st = create_dir_all(output_dir); !st) return st;
    auto staged = StagedFile::create(pdf_path, receipt_temporary(pdf_path), 0666);
    if (!staged) return std::move(staged).error();
    file.emplace(std::move(*staged));
    return ok_status();
  }
  Status save_pdf() {
    Status st = save_receipt_pdf(*writer, [this](std::string_view piece) { return write_all(file->fd(), piece); });
    writer.reset();  // the document's memory goes before the proofs are written
    return st;
  }

  // Hands the JSON made so far to the disk, with a buffer for the next
  // piece when more follows.
  void hand_over_json(bool more) {
    disk.post([this, piece = std::move(json)] { return write_all(file->fd(), piece); });
    json = std::string();
    if (more) json.reserve(kJsonBuffer);
  }

  void write_proof(const std::vector<Event>& events, size_t pos) {
    // The leaf paired with this one at the bottom of the tree (itself when
    // it is the last of an odd count): the tree keeps no leaves.
    const Hash32 neighbour = leaf_at(events, (pos ^ 1) < count ? pos ^ 1 : pos).leaf;
    const LeafOf& self = leaf_at(events, pos);
    tree.path(pos, neighbour, path);
    if (next > 0) json += ',';
    write_event_proof_json(self.bytes, path, json);
  }

  // Event i's bytes and leaf hash, made at most once for a proof and its
  // neighbour's: the slot used less recently is taken for a new one.
  const LeafOf& leaf_at(const std::vector<Event>& events, size_t i) {
    for (size_t k = 0; k < leaves.size(); ++k) {
      if (leaves[k].index == i) {
        recent = k;
        return leaves[k];
      }
    }
    recent ^= 1;
    LeafOf& slot = leaves[recent];
    slot.index = i;
    slot.bytes.clear();
    write_event_json(events[i], slot.bytes);
    slot.leaf = merkle_leaf_hash(hasher.digest(as_bytes(slot.bytes)));
    return slot;
  }
};

ReceiptJob::ReceiptJob() = default;
ReceiptJob::~ReceiptJob() = default;

Result<std::unique_ptr<ReceiptJob>> ReceiptJob::start(const std::vector<Event>& events, const SigningKey& signing_key,
                                                      const std::filesystem::path& receipts_log,
                                                      const IdentityCertificate& identity,
                                                      const std::filesystem::path& output_dir, const LocalDate& date,
                                                      const std::optional<std::string>& document,
                                                      Durability& durability) {
  if (events.empty()) return Error("no events captured yet \u2014 nothing to issue");
  std::unique_ptr<ReceiptJob> job(new ReceiptJob());
  job->s_ = std::make_unique<State>(signing_key, durability, document);
  State& s = *job->s_;
  s.count = events.size();
  if (document) {
    auto sel = select_document(events, *document);
    if (!sel) return std::move(sel).error();
    s.positions.emplace();
    for (size_t i = 0; i < events.size(); ++i)
      if (event_matches_document(*sel, i, events[i])) s.positions->push_back(i);
  }
  job->document_ = document;
  s.receipts_log = receipts_log;
  s.output_dir = output_dir;
  s.date = date;
  s.label = document ? *document : fmt::format("Corvane agent session \u2014 {}", format_date(date));
  s.identity = identity;
  s.tree.reserve(s.count);
  remove_stale_receipt_temporaries(output_dir);
  return job;
}

bool ReceiptJob::waiting_on_worker() const {
  return !s_->outcome && (s_->stage == State::Stage::log || s_->stage == State::Stage::named);
}

const Result<IssuedReceipt>& ReceiptJob::result() const { return *s_->outcome; }

bool ReceiptJob::advance(const std::vector<Event>& events, Clock& clock, Deadline deadline) {
  Share share(clock, deadline);
  while (!s_->outcome) {
    if (s_->step(events, share) == Step::pause) return false;
  }
  return true;
}

Result<IssuedReceipt> issue_receipt(const std::vector<Event>& events, const SigningKey& signing_key,
                                    const std::filesystem::path& receipts_log, const IdentityCertificate& identity,
                                    const std::filesystem::path& output_dir, const LocalDate& date,
                                    const std::optional<std::string>& document, Durability& durability) {
  auto job = ReceiptJob::start(events, signing_key, receipts_log, identity, output_dir, date, document, durability);
  if (!job) return std::move(job).error();
  (void)(*job)->advance(events, system_clock(), std::nullopt);
  return (*job)->result();
}

void report_issued_receipt(const Result<IssuedReceipt>& issued, const std::optional<std::string>& document,
                           Launcher& launcher) {
  if (!issued) {
    diagf("issue receipt failed: {:#}", issued.error());
    return;
  }
  diagf("receipt issued{}: log_seq={} fingerprint={} ({} events) \u2192 {}",
        document ? " for " + *document : std::string(), issued->log_seq, issued->short_code, issued->event_count,
        issued->pdf_path.string());
  // A failed start is not reported: the receipt is already on disk.
  (void)launcher.open(issued->pdf_path.string());
}

void issue_receipt_action(const std::vector<Event>& events, const SigningKey& signing_key,
                          const std::filesystem::path& receipts_log, const IdentityCertificate& identity,
                          const std::filesystem::path& output_dir, const std::optional<std::string>& document,
                          const LocalDate& date, Launcher& launcher) {
  report_issued_receipt(issue_receipt(events, signing_key, receipts_log, identity, output_dir, date, document),
                        document, launcher);
}

ReceiptIssuing::Next ReceiptIssuing::advance(const std::vector<Event>& session, const SigningKey& signing_key,
                                             const std::filesystem::path& receipts_log,
                                             const std::filesystem::path& output_dir, Clock& clock, Launcher& launcher,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!swept_) {
    remove_stale_receipt_temporaries(output_dir);
    swept_ = true;
  }
  for (;;) {
    if (!job_) {
      if (waiting_.empty()) return Next::idle;
      Request next = std::move(waiting_.front());
      waiting_.pop_front();
      auto job = ReceiptJob::start(session, signing_key, receipts_log, next.identity, output_dir, local_today(clock),
                                   next.document);
      if (!job) {
        report_issued_receipt(std::move(job).error(), next.document, launcher);
        continue;
      }
      job_ = std::move(*job);
    }
    if (!job_->advance(holding_ ? held_ : session, clock, deadline)) {
      return job_->waiting_on_worker() ? Next::later : Next::at_once;
    }
    report_issued_receipt(job_->result(), job_->document(), launcher);
    job_.reset();
    held_ = std::vector<Event>();
    holding_ = false;
  }
}

void ReceiptIssuing::hold_events(std::vector<Event>&& old_day) {
  // Only the day the receipt started on is kept: a later one is not its.
  if (!job_ || holding_) return;
  held_ = std::move(old_day);
  holding_ = true;
}

}  // namespace corvane
