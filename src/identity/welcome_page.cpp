/*
 * Supplies the onboarding page as one constant string, along with the headers it is served with.
 * The page's script takes its token from the "t" query parameter and sends it as a header on every
 * request. It polls /api/state every 1.5 s and redraws from ax_trusted, enrollment_error,
 * enrolled, subject and enrollment_started. Its buttons post to /api/trigger-ax, /api/enroll and
 * /api/done. The Content-Security-Policy allows only the page's inline script and inline style,
 * through hashes computed from this same string, so editing either block needs no other change.
 */
#include "identity/welcome_page.h"

#include "base/crypto.h"

namespace corvane {

namespace {

// The first "<script>" and the first "<style>" in the text must open the inline blocks that
// inline_hash covers, so neither may appear earlier. default-src 'none' blocks every other
// resource: an image, an external font or a style attribute written in the markup would not load
// or apply. In apply(), a non-empty enrollment_error wins over enrolled. Done is enabled only when
// paste capture is on and enrollment is done. The enroll button needs at least 4 code points of
// invite code and 1 of organisation, counted after trimming.
constexpr std::string_view kPage = R"corvane_page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Welcome to Corvane</title>
<style>
  :root {
    --ink: #14181f; --ink-soft: #3b4250; --muted: #6b7280; --line: #e4e7ec;
    --bg: #f7f8fa; --card: #ffffff; --brand: #1d3a8a; --ok: #1a7f44; --ok-bg: #e9f6ee;
    --warn: #b3650a; --warn-bg: #fbf1e2; --neutral-bg: #eef0f3;
  }
  * { box-sizing: border-box; }
  body {
    margin: 0; background: var(--bg); color: var(--ink);
    font-family: -apple-system, "Segoe UI", Inter, Roboto, Arial, sans-serif;
  }
  main { max-width: 580px; margin: 0 auto; padding: 56px 24px 80px; }
  .brand { font-size: 14px; font-weight: 800; letter-spacing: 0.14em; color: var(--ink); }
  .sub { font-size: 12px; color: var(--muted); margin-top: 4px; }
  h1 { font-family: "Iowan Old Style", Georgia, serif; font-size: 30px; font-weight: 600; margin: 32px 0 8px; }
  p { color: var(--ink-soft); line-height: 1.55; font-size: 15px; }
  .lead { margin: 0 0 28px; }
  .step {
    background: var(--card); border: 1px solid var(--line); border-radius: 12px;
    padding: 22px 22px 20px; margin-bottom: 16px;
  }
  .step.active { border-color: var(--brand); box-shadow: 0 0 0 3px rgba(29, 58, 138, 0.08); }
  .step.done { background: var(--ok-bg); border-color: #cfe9d8; }
  .head { display: flex; align-items: center; gap: 12px; }
  .head h2 { font-size: 17px; margin: 0; flex: 1; }
  .num {
    width: 26px; height: 26px; border-radius: 50%; background: var(--brand); color: #fff;
    font-weight: 700; font-size: 14px; display: flex; align-items: center; justify-content: center; flex: none;
  }
  .step.done .num { background: var(--ok); font-size: 0; }
  .step.done .num::before { content: "✓"; font-size: 14px; }
  .badge { border-radius: 999px; padding: 3px 10px; font-size: 12px; font-weight: 700; white-space: nowrap; }
  .badge.pending { background: var(--neutral-bg); color: var(--muted); }
  .badge.ok { background: var(--ok-bg); color: var(--ok); border: 1px solid #cfe9d8; }
  .badge.warn { background: var(--warn-bg); color: var(--warn); }
  .btn {
    background: var(--brand); color: #fff; border: 0; border-radius: 8px; padding: 10px 18px;
    font-size: 14px; font-weight: 600; font-family: inherit; cursor: pointer;
  }
  .btn:hover { filter: brightness(1.15); }
  .btn:disabled { opacity: 0.55; cursor: not-allowed; filter: none; }
  .btn-ghost { background: transparent; color: var(--brand); }
  .note { font-size: 12.5px; color: var(--muted); line-height: 1.5; margin: 14px 0 0; }
  code, input { font-family: ui-monospace, "SF Mono", Menlo, Consolas, monospace; }
  code { background: var(--neutral-bg); border-radius: 4px; padding: 1px 5px; font-size: 12px; }
  label { display: block; font-size: 13px; color: var(--ink-soft); margin-bottom: 4px; }
  input {
    display: block; width: 220px; font-size: 14px; text-transform: uppercase; letter-spacing: 0.06em;
    border: 1px solid var(--line); border-radius: 8px; padding: 8px 10px; margin-bottom: 12px; color: var(--ink);
  }
  input:focus { outline: none; border-color: var(--brand); box-shadow: 0 0 0 3px rgba(29, 58, 138, 0.08); }
  .err { color: var(--warn); font-size: 13px; margin: 10px 0 0; }
  .finish { text-align: center; margin-top: 28px; }
  .closing { color: var(--ok); font-weight: 600; font-size: 15px; }
  [hidden] { display: none !important; }
</style>
</head>
<body>
<main>
  <div class="brand">CORVANE</div>
  <div class="sub">Cryptographic AI-use attestation</div>

  <h1>Welcome.</h1>
  <p class="lead">Two quick steps and Corvane starts producing receipts whenever you issue one from its menu —
    behind the Corvane icon in the panel, or in the terminal Corvane was started from when no panel shows tray
    icons.</p>

  <section id="step-ax" class="step active">
    <div class="head">
      <div class="num">1</div>
      <h2>Paste capture</h2>
      <span id="ax-badge" class="badge pending">checking…</span>
    </div>
    <p>Corvane binds a paste (Ctrl+V or Shift+Insert) to the document it landed in — the headline evidentiary
      signal on every receipt. We never record keystrokes: Corvane watches the keys only for a paste, and keeps
      only that the paste happened and the title of the focused window at that moment.</p>
    <p>On Linux this needs an X11 session, and there is nothing to grant: Corvane hears the paste through the
      session's X server.</p>
    <button id="ax-btn" class="btn" type="button">Check again</button>
    <p class="note">When this says <em>off</em>, Corvane was started outside an X11 session (a Wayland session, or
      without <code>DISPLAY</code>); its menu's ⚠ item says why. Log in to an X11 (Xorg) session and start Corvane
      there.</p>
  </section>

  <section id="step-enroll" class="step">
    <div class="head">
      <div class="num">2</div>
      <h2>Create your account</h2>
      <span id="enroll-badge" class="badge pending">required</span>
    </div>
    <p>Corvane needs an account to work — it binds the signing key on this machine to your verified identity, so
      receipts say <em>“signed by Jane Whitfield of Acme LLP”</em> and you can be told apart from anyone else.
      <strong>Receipts can't be issued until this is done.</strong></p>
    <label for="invite">Invite code</label>
    <input id="invite" type="text" placeholder="CRV-XXXX-XXXX" autocomplete="off">
    <label for="org">Your organisation</label>
    <input id="org" type="text" placeholder="e.g. Acme LLP — or your own name if solo" autocomplete="organization">
    <button id="enroll-btn" class="btn" type="button" disabled>Create account</button>
    <p id="enroll-err" class="err" hidden></p>
    <p class="note">Enter your invite code and the organisation name to show on your receipts, then sign in to
      verify your email. No code? Ask whoever invited you to Corvane.</p>
  </section>

  <div class="finish">
    <button id="done-btn" class="btn btn-ghost" type="button" disabled>You're set →</button>
    <p id="closing" class="closing" hidden>Corvane is ready. You can close this tab.</p>
  </div>
</main>
<script>
(() => {
  const token = new URLSearchParams(location.search).get("t");
  const headers = { "content-type": "application/json" };
  if (token !== null) headers["x-corvane-token"] = token;
  const $ = (id) => document.getElementById(id);
  const stepAx = $("step-ax"), axBadge = $("ax-badge"), axBtn = $("ax-btn");
  const stepEnroll = $("step-enroll"), enrollBadge = $("enroll-badge"), enrollBtn = $("enroll-btn");
  const invite = $("invite"), org = $("org"), enrollErr = $("enroll-err");
  const doneBtn = $("done-btn"), closing = $("closing");

  const showError = (text) => { enrollErr.textContent = text; enrollErr.hidden = false; };

  function apply(s) {
    if (s.ax_trusted === true) {
      stepAx.classList.add("done");
      stepAx.classList.remove("active");
      axBadge.className = "badge ok";
      axBadge.textContent = "on";
    } else {
      axBadge.className = "badge warn";
      axBadge.textContent = "off";
    }
    if (typeof s.enrollment_error === "string" && s.enrollment_error !== "") {
      showError("Enrollment failed: " + s.enrollment_error);
      enrollBadge.className = "badge warn";
      enrollBadge.textContent = "retry";
      enrollBtn.disabled = false;
    } else if (s.enrolled === true) {
      stepEnroll.classList.add("done");
      stepEnroll.classList.remove("active");
      enrollBadge.className = "badge ok";
      enrollBadge.textContent = "as " + (typeof s.subject === "string" && s.subject !== "" ? s.subject : "you");
      enrollBtn.disabled = true;
    } else if (s.enrollment_started === true) {
      enrollBadge.textContent = "signing in…";
      enrollBtn.disabled = true;
    }
    doneBtn.disabled = !(s.ax_trusted === true && s.enrolled === true);
  }

  async function poll() {
    let s;
    try {
      const res = await fetch("/api/state", { headers });
      if (!res.ok) return;
      s = await res.json();
    } catch (e) {
      return;  // the next poll tries again
    }
    if (s !== null && typeof s === "object") apply(s);
  }

  function onInput() {
    const enough = [...invite.value.trim()].length >= 4 && [...org.value.trim()].length >= 1;
    enrollBtn.disabled = !enough;
  }
  invite.addEventListener("input", onInput);
  org.addEventListener("input", onInput);

  axBtn.addEventListener("click", () => {
    fetch("/api/trigger-ax", { method: "POST", headers }).catch(() => {});
  });

  enrollBtn.addEventListener("click", async () => {
    enrollBtn.disabled = true;
    enrollBadge.textContent = "opening…";
    const body = JSON.stringify({ invite: invite.value.trim(), org: org.value.trim() });
    let reply;
    try {
      const res = await fetch("/api/enroll", { method: "POST", headers, body });
      reply = await res.json();
    } catch (e) {
      return;  // left as it is until the next input or poll
    }
    if (reply === null || typeof reply !== "object" || reply.ok !== true) {
      const error = reply && typeof reply.error === "string" && reply.error !== "" ? reply.error : "could not start enrollment";
      showError(error);
      enrollBtn.disabled = false;
    }
  });

  doneBtn.addEventListener("click", async () => {
    try {
      await fetch("/api/done", { method: "POST", headers });
    } catch (e) {
      return;  // the button stays
    }
    doneBtn.style.display = "none";
    closing.hidden = false;
  });

  poll();
  setInterval(poll, 1500);
})();
</script>
</body>
</html>
)corvane_page";

// 'sha256-…' of what the page holds between `open` and `close`.
std::string inline_hash(std::string_view open, std::string_view close) {
  // start is the first character after the first `open`, and the hashed span runs to the next
  // `close`. The span therefore includes the block's leading newline and indentation, which is the
  // element content a browser hashes for a CSP hash source. Example: for "<script>", the span
  // starts with the newline before "(() => {" and ends with the newline after "})();".
  const size_t start = kPage.find(open) + open.size();
  // The digest is base64-encoded and wrapped as a quoted 'sha256-…' source, the form a
  // Content-Security-Policy source list accepts.
  return "'sha256-" + base64_encode(sha256(kPage.substr(start, kPage.find(close, start) - start))) + "'";
}

}  // namespace

// The bytes go out as they stand; any change inside the script or style on the way would make them
// miss their hashes. In the page, a click on the enroll button disables it and shows "opening…". A
// reply without ok:true shows its error, or "could not start enrollment", and enables the button
// again. A success leaves it disabled until the next input or a poll that reports an error.
std::string_view welcome_page_html() { return kPage; }

const std::vector<std::pair<std::string, std::string>>& welcome_page_headers() {
  // The list is built once, on the first call; as a function-local static, concurrent first calls
  // are serialised by the language. It lasts for the program's life, so the returned reference
  // stays valid. no-store keeps the page out of caches, and no-referrer keeps its address, whose
  // query holds the token, out of Referer headers. connect-src 'self' lets the script's fetch
  // calls reach this loopback origin. base-uri, form-action and frame-ancestors 'none' forbid a
  // base element, form submission and framing of the page.
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src " + inline_hash("<script>", "</script>") + "; style-src " +
           inline_hash("<style>", "</style>") +
           "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
  return headers;
}

}  // namespace corvane
