#include "base/diag.h"
#include "base/file_io.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "base/json_write.h"
#include "base/named_thread.h"
#include "base/text.h"
#include "identity/enrollment.h"
#include "identity/loopback_server.h"
#include "identity/redirect_file.h"
#include "identity/uuid.h"
#include "identity/welcome.h"
#include "identity/welcome_page.h"
#include "identity/welcome_relay.h"
#include "identity/welcome_state.h"

#include <cstdlib>
#include <system_error>

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLimit = 300s;
constexpr auto kPauseAfterDone = 250ms;
constexpr std::string_view kMarkerName = ".onboarded";
constexpr std::string_view kDefaultOrg = "My organisation";

LoopbackReply json_reply(std::string json) { return {200, std::move(json), "application/json"}; }

LoopbackReply ok_reply() { return json_reply(R"({"ok":true})"); }

// Another name for this address (a DNS-rebinding page) or a POST from
// another page is refused whatever token it carries: the page's own
// requests name 127.0.0.1 and its port, and come from that origin.
bool is_from_own_page(const LoopbackRequest& r, const std::string& host, const std::string& origin) {
  bool host_seen = false;
  for (const auto& [name, value] : r.headers) {
    if (ascii_iequal(name, "host")) {
      if (value != host) return false;
      host_seen = true;
    } else if (ascii_iequal(name, "origin") && r.method == "POST" && value != origin) {
      return false;
    }
  }
  return host_seen;
}

// The token as the query's parameter "t", or in the header.
bool is_authorised(const LoopbackRequest& r, const std::string& token) {
  const size_t question = r.target.find('?');
  for (std::string_view query = question == std::string::npos ? "" : std::string_view(r.target).substr(question + 1);
       !query.empty();) {
    const size_t amp = query.find('&');
    if (query.substr(0, amp) == "t=" + token) return true;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  for (const auto& [name, value] : r.headers) {
    if (ascii_iequal(name, "x-corvane-token") && value == token) return true;
  }
  return false;
}

// The request's organisation trimmed; else CORVANE_ORG as set when it is
// valid text and not blank; else the default.
std::string enrollment_org(const std::optional<std::string>& requested) {
  if (requested) {
    std::string_view trimmed = trim_unicode_whitespace(*requested);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const char* env = std::getenv("CORVANE_ORG");
  if (env && is_valid_utf8(env) && !trim_unicode_whitespace(env).empty()) return env;
  return std::string(kDefaultOrg);
}

struct EnrollBody {
  std::optional<std::string> invite;
  std::optional<std::string> org;
};

// Anything but an object with string members gives nothing for them.
EnrollBody read_enroll_body(std::string_view body) {
  EnrollBody out;
  auto value = parse_json_value(body);
  if (!value || value->type() != JsonType::object) return out;
  if (const JsonValue* v = value->find("invite"); v && v->type() == JsonType::string) out.invite = v->as_string();
  if (const JsonValue* v = value->find("org"); v && v->type() == JsonType::string) out.org = v->as_string();
  return out;
}

class WelcomeServer {
 public:
  WelcomeServer(WelcomeContext& ctx, WelcomeServices& services, std::string token, uint16_t port)
      : ctx_(ctx),
        services_(services),
        token_(std::move(token)),
        host_(fmt::format("127.0.0.1:{}", port)),
        origin_("http://" + host_),
        state_(std::make_shared<WelcomeState>()) {}

  struct Handled {
    LoopbackReply reply;
    bool authorised = false;
    bool finished = false;  // the server stops after the reply
  };

  Handled handle(const LoopbackRequest& r) {
    if (!is_from_own_page(r, host_, origin_) || !is_authorised(r, token_)) return {LoopbackReply{403, "forbidden"}};
    return {route(r), true, r.method == "POST" && path_of(r) == "/api/done"};
  }

 private:
  static std::string_view path_of(const LoopbackRequest& r) {
    return std::string_view(r.target).substr(0, r.target.find('?'));
  }

  LoopbackReply route(const LoopbackRequest& r) {
    const std::string_view path = path_of(r);
    if (r.method == "GET" && path == "/") {
      return LoopbackReply{200, std::string(welcome_page_html()), "text/html; charset=utf-8", welcome_page_headers()};
    }
    if (r.method == "GET" && path == "/api/state") return state_reply();
    if (r.method == "POST" && path == "/api/trigger-ax") {
      (void)services_.paste_access.is_granted(true);
      return json_reply("{}");
    }
    if (r.method == "POST" && path == "/api/enroll") return enroll(r.body);
    if (r.method == "POST" && path == "/api/done") return done();
    return LoopbackReply{404, "not found"};
  }

  LoopbackReply state_reply() {
    bool trusted, started;
    std::optional<std::string> subject, error;
    {
      std::lock_guard lock(state_->mu);
      trusted = services_.paste_access.is_granted(false);
      started = state_->enrollment_started;
      subject = state_->subject;
      error = state_->enrollment_error;
    }
    std::string body;
    ObjectWriter w(body);
    w.field_bool("ax_trusted", trusted);
    w.field_bool("enrollment_started", started);
    w.field_bool("enrolled", subject.has_value() && !error.has_value());
    w.field_opt_str("subject", subject);
    w.field_opt_str("enrollment_error", error);
    w.finish();
    return json_reply(std::move(body));
  }

  LoopbackReply enroll(std::string_view raw_body) {
    EnrollBody body = read_enroll_body(raw_body);
    {
      std::lock_guard lock(state_->mu);
      if (state_->enrollment_started) return ok_reply();
      state_->enrollment_started = true;
      state_->enrollment_error.reset();
    }
    std::optional<std::string> invite;
    if (body.invite && !trim_unicode_whitespace(*body.invite).empty()) invite = body.invite;  // sent untrimmed
    auto [outcome_tx, outcome_rx] = make_channel<IdentityUpdate>();
    EnrollmentRequest request{ctx_.public_key_b64, enrollment_org(body.org), std::move(invite), ctx_.identity_path,
                              ctx_.base_url,       std::move(outcome_tx)};
    if (auto st = spawn_enrollment_thread(std::move(request), {services_.launcher, services_.clock}); !st) {
      return enroll_error_reply(st.error().display());
    }
    if (auto st = spawn_welcome_relay(std::move(outcome_rx), ctx_.identity_tx, state_); !st) {
      return enroll_error_reply(st.error().display());
    }
    return ok_reply();
  }

  LoopbackReply done() {
    if (auto st = write_new_file(ctx_.data_dir / kMarkerName, "onboarded\n", 0666); !st) {
      diagf("could not write onboarded marker: {}", st.error());
    }
    return ok_reply();
  }

  WelcomeContext& ctx_;
  WelcomeServices& services_;
  const std::string token_;
  const std::string host_;    // the Host of the page's requests
  const std::string origin_;  // the Origin of its POSTs
  SharedWelcomeState state_;
};

}  // namespace

LoopbackReply enroll_error_reply(std::string_view message) {
  std::string body;
  ObjectWriter w(body);
  w.field_bool("ok", false);
  w.field_str("error", message);
  w.finish();
  return json_reply(std::move(body));
}

Status run_welcome_server(WelcomeContext context, WelcomeServices services) {
  auto token = random_uuid_v4();
  if (!token) return std::move(token).error().context("make welcome token");
  auto server = LoopbackServer::bind_loopback();
  if (!server) return Error("bind welcome server: " + server.error().display());

  const std::string address =
      fmt::format("http://127.0.0.1:{}/?t={}", (*server)->port(), *token);  // the Host rule relies on this form
  diagf("welcome: opening browser → {}", address_without_query(address));
  (void)open_through_redirect_file(services.launcher, address, context.data_dir);

  WelcomeServer welcome(context, services, *token, (*server)->port());
  auto last_activity = services.clock.now_monotonic();
  for (;;) {
    auto received = (*server)->receive(services.receive_wait);
    if (!received) break;  // stopped without a line
    if (*received) {
      const auto arrived = services.clock.now_monotonic();
      const auto& exchange = **received;
      auto handled = welcome.handle(LoopbackServer::request(exchange));
      // Only the page keeps the server alive: anyone else can send requests.
      if (handled.authorised) last_activity = arrived;
      LoopbackServer::respond(exchange, std::move(handled.reply));
      if (handled.finished) {
        services.clock.sleep_for(kPauseAfterDone);
        break;
      }
    } else if (services.clock.now_monotonic() - last_activity > kIdleLimit) {
      diag("welcome: idle timeout — closing");
      break;
    }
  }
  (*server)->close();
  return ok_status();
}

void run_welcome_server_thread(WelcomeContext context, WelcomeServices services) {
  if (auto st = run_welcome_server(std::move(context), services); !st) {
    diagf("welcome server exited: {:#}", st.error());
  }
}

Status start_welcome_wizard(WelcomeContext context, WelcomeServices services) {
  const std::filesystem::path marker = context.data_dir / kMarkerName;
  std::error_code ec;
  const bool present = std::filesystem::exists(std::filesystem::status(marker, ec)) && !ec;
  if (present) return ok_status();
  if (context.identity_installed) {
    (void)write_new_file(marker, "migrated\n", 0666);  // retried at the next start-up
    return ok_status();
  }
  auto started = spawn_detached_thread("corvane-welcome", [context = std::move(context), services]() mutable {
    run_welcome_server_thread(std::move(context), services);
  });
  if (!started) return Error("spawn welcome server thread: " + started.error().display());
  return ok_status();
}

}  // namespace corvane
