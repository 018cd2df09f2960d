// One request of a web view through the whole "studio" scheme, with the
// service behind a transport of this target that answers what the input says.
// Input: a line of state words ("account", "session", "offline", "local"), the
// view's label, the method, the address, the headers ("name: value" joined by
// tabs), the service's answer ("<status> <content type>", or "none" for no
// answer); then the request's body up to "\n--\n" and the answer's body.
//
// What must hold whatever comes: every reply's status lies in 100..599 and its
// headers are valid; no view but "main" gets anything; nothing reaches the
// service off the allow-list or without the session (the health probe alone
// goes bare); an application file served is one of the embedded ones; nothing
// is written outside the program's data folder.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_set>

#include "account.h"
#include "app_state.h"
#include "embedded.h"
#include "journal.h"
#include "platform/crypto.h"
#include "platform/keyring.h"
#include "platform/url.h"
#include "shell.h"
#include "support/fake_shell.h"
#include "support/input.h"
#include "support/temp_dir.h"

using namespace qs;

namespace {

constexpr std::string_view service_base = "https://service.test";
constexpr std::string_view studio_id = "s-1";
constexpr std::string_view token = "session-token";

struct Answer {
  std::optional<int> status;  // none: no answer
  std::string content_type;
  std::string body;
};

struct Sent {
  std::string method;
  std::string url;
  std::vector<http::Header> headers;
};

struct World {
  test::TempDir root;
  test::FakeShell shell;
  platform::LoopMainThread main_thread;
  platform::ManualClock clock{1'767'225'600'000};
  std::mutex mutex;
  Answer answer;
  std::vector<Sent> sent;
  std::size_t checked = 0;  // requests of `sent` already looked at
  app::NoPickers pickers;
  app::NoDragRecord drag;
  std::unique_ptr<AppState> state;
  std::unordered_set<std::string_view> served_files;
  std::string studio_page;
  // Last, so it goes first: its tasks end while the state is still there.
  platform::WorkerPool workers;

  World() {
    const auto data = root / "data";
    std::filesystem::create_directories(data);
    auto store = store::Store::open(data / "catalog.sqlite");
    if (!store) fuzz::fail("cannot open the catalog", store.error());
    account::Edges edges;
    edges.keyring = std::make_shared<platform::MemoryKeyring>();  // no credential: a mint is refused at once
    edges.clock = &clock;
    edges.service_base = std::string(service_base);
    edges.keyring_service = "fuzz";
    edges.system_language = [] { return std::optional<std::string>(); };
    edges.computer_name = [] { return std::string("fuzz"); };
    edges.random = [](std::size_t n) { return platform::random_bytes(n); };
    auto client = http::Client::carried_by("QuillaronStudioDesktop/fuzz", [this](const http::Request& request) {
      std::lock_guard lock(mutex);
      sent.push_back({request.method, request.url, request.headers});
      if (!answer.status) {
        return std::expected<http::Response, http::Error>(
            std::unexpected(http::Error{http::ErrorKind::no_answer, 0, "no answer"}));
      }
      http::Response response;
      response.status = *answer.status;
      if (!answer.content_type.empty()) response.headers.emplace_back("content-type", answer.content_type);
      response.body = answer.body;
      return std::expected<http::Response, http::Error>(std::move(response));
    });
    state.reset(new AppState{
        .store = std::move(*store),
        .data_dir = data,
        .account = account::AccountRuntime(std::move(edges)),
        .sync = sync::SyncRuntime(clock),
        .alerts = {},
        .proxy = {},
        .uploads = {},
        .folder_wake = {},
        .connect = {},
        .updates = {},
        .http = std::move(client),
        .studio_url = *platform::parse_url("https://studio.test"),
        .shell = shell,
        .main_thread = main_thread,
        .workers = workers,
        .clock = clock,
        .pickers = pickers,
        .drag = drag,
    });
    // Writes waiting for the journal give up at once.
    state->proxy.limits.journal_polls = 1;
    state->proxy.limits.journal_poll = std::chrono::milliseconds(1);

    for (const auto& file : embedded::files()) {
      if (file.key.starts_with("studio/") || file.key == "index.html") served_files.insert(file.bytes);
    }
    studio_page = shell::studio_file(*state, "/").body;
  }
};

World& world() {
  static World* made = new World();  // lives as long as the process
  return *made;
}

std::vector<app::Header> headers_of(std::string_view line) {
  std::vector<app::Header> out;
  while (!line.empty()) {
    const auto tab = line.find('\t');
    const auto field = line.substr(0, tab);
    const auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      auto value = field.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      out.push_back({std::string(field.substr(0, colon)), std::string(value)});
    }
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return out;
}

Answer answer_of(std::string_view line, std::string_view body) {
  Answer answer;
  answer.body = std::string(body);
  if (line == "none") return answer;
  int status = 200;
  const auto space = line.find(' ');
  const auto number = line.substr(0, space);
  if (const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), status);
      error == std::errc() && end == number.data() + number.size()) {
    answer.status = status;
  } else {
    answer.status = 200;
  }
  if (space != std::string_view::npos) answer.content_type = std::string(line.substr(space + 1));
  return answer;
}

bool has_word(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    const auto space = words.find(' ');
    if (words.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
  return false;
}

bool valid_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::string path_of(std::string_view uri) {
  const auto url = platform::parse_url(uri);
  return url ? url->path : std::string();
}

// The path as the scheme's split reads it: the text after the authority, up
// to the query or fragment.
std::string_view written_path(std::string_view uri) {
  uri = uri.substr(0, uri.find('#'));
  if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    const auto slash = uri.find_first_of("/?");
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  return uri.substr(0, uri.find('?'));
}

// What a server that decodes escapes (once, or twice) before it routes sees
// of a path: still below "/v1/studio/" (or "/v1/plans"), without steps, and
// not the device's own endpoints. Checked here without the allow-list's code.
bool stays_in_the_studio(std::string_view target) {
  std::string path(target.substr(0, target.find('?')));
  for (int round = 0; round < 3; ++round) {
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
    if (path != "/v1/plans" && !path.starts_with("/v1/studio/")) return false;
    std::string_view rest = path;
    rest.remove_prefix(1);
    int at = 0;
    while (true) {
      const auto slash = rest.find('/');
      auto segment = rest.substr(0, slash);
      segment = segment.substr(0, segment.find(';'));
      if (segment == "." || segment == "..") return false;
      std::string lower(segment);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (at == 2 && lower == "device") return false;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
      ++at;
    }
    path = platform::percent_decode(path);
  }
  return true;
}

void set_up(World& w, std::string_view words) {
  auto& state = *w.state;
  if (has_word(words, "account")) {
    const account::Account account{"a@b.c", "A", "d-1", "2099-12-31T00:00:00.000Z",
                                   {{std::string(studio_id), "Studio", "owner", std::string("demo")}}};
    if (!account::write_account(state.store, account)) fuzz::fail("cannot store the account");
  } else {
    (void)state.store.kv_delete("account");
  }
  state.sync.forget_sessions();
  if (has_word(words, "session")) {
    const auto now = w.clock.now_ms();
    state.sync.keep(studio_id, sync::CachedSession{std::string(token), now + 3'600'000, now});
  }
  state.proxy.offline = has_word(words, "offline");
  if (has_word(words, "local")) {
    const journal::NewOperation made{"POST", "/v1/studio/libraries", "fuzz-made", R"({"name":"n"})",
                                     json::Json{{"entityId", "l-local"}}};
    (void)journal::enqueue(state.store, studio_id, made, {}, "2026-01-01T00:00:00.000Z");
  }
  // A health probe may start again.
  w.clock.advance(3'000);
  std::lock_guard lock(w.shell.mutex);
  w.shell.timers.clear();
  w.shell.events.clear();
  w.shell.externals.clear();
  w.shell.documents.clear();
  w.shell.opened.clear();
  w.shell.relabels.clear();
  w.shell.titles.clear();
  w.shell.navigations.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = world();
  fuzz::Input input(data, size);
  const auto words = input.line();
  app::StudioRequest request;
  request.label = std::string(input.line());
  request.method = std::string(input.line());
  request.uri = std::string(input.line());
  request.headers = headers_of(input.line());
  const auto answer_line = input.line();
  request.body = std::string(input.part());
  {
    std::lock_guard lock(w.mutex);
    w.answer = answer_of(answer_line, input.rest());
  }
  set_up(w, words);

  // As the desktop shell hands a request over: the gate first, the body only
  // when the page's guard marked one, and never beyond its cap.
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& h : request.headers) {
      if (h.name.size() == name.size() &&
          std::equal(h.name.begin(), h.name.end(), name.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        return h.value;
      }
    }
    return std::nullopt;
  };
  const auto marker = header(app::body_marker_header);
  const auto verdict = app::studio_gate(request.label, request.method, request.uri, header("origin"), marker);
  app::StudioReply reply;
  if (verdict != app::GateVerdict::pass) {
    reply = app::gate_reply(verdict);
  } else {
    if (!app::has_marked_body(marker)) request.body.clear();
    const auto path = path_of(request.uri);
    const auto cap = app::body_cap(request.method, path.empty() ? "/" : path);
    std::optional<app::StudioReply> refused;
    if (request.body.size() > cap.limit) {
      refused = app::beyond_cap(cap);
      if (!refused) request.body.resize(cap.limit);
    }
    reply = refused ? std::move(*refused) : app::serve_studio(*w.state, request);
  }

  fuzz::check(reply.status >= 100 && reply.status <= 599, "a status outside 100..599", std::to_string(reply.status));
  for (const auto& header : reply.headers) {
    fuzz::check(http::is_token(header.name) && valid_value(header.value), "an invalid reply header", header.name);
  }
  if (request.label != "main") fuzz::check(reply.status == 403 && reply.body.empty(), "a view but main was served");
  fuzz::check(verdict == app::GateVerdict::pass || reply.body.empty(), "a refused request got a body");

  // Every request that reached the service since the last input, also those
  // that background work of an earlier input sent meanwhile.
  std::vector<Sent> sent;
  {
    std::lock_guard lock(w.mutex);
    sent.assign(w.sent.begin() + static_cast<std::ptrdiff_t>(w.checked), w.sent.end());
    w.checked = w.sent.size();
  }
  for (const auto& out : sent) {
    fuzz::check(out.url.starts_with(service_base), "a request to another host", out.url);
    const std::string target = out.url.substr(service_base.size());
    const auto header = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& h : out.headers) {
        if (h.name == name) return h.value;
      }
      return std::nullopt;
    };
    if (out.method == "GET" && target == "/v1/health") {
      fuzz::check(!header("authorization"), "the health probe carries a session");
      continue;
    }
    fuzz::check(proxy::is_allowed(out.method, target), "a request off the allow-list reached the service",
                out.method + " " + target);
    fuzz::check(stays_in_the_studio(target), "a request that a decoding server reads outside the studio",
                out.method + " " + target);
    const auto bearer = header("authorization");
    fuzz::check(bearer && (*bearer == "Bearer " + std::string(token) || *bearer == "Bearer "),
                "a request without the studio session", bearer.value_or("(none)"));
  }

  const auto written = written_path(request.uri);
  if (verdict == app::GateVerdict::pass &&
      shell::route(request.label, request.method, written.empty() ? "/" : written) == shell::Route::studio_file &&
      reply.status == 200) {
    fuzz::check(w.served_files.contains(reply.body) || reply.body == w.studio_page,
                "a file served that is no file of the application", request.uri);
  }

  for (const auto& entry : std::filesystem::directory_iterator(w.root.path())) {
    fuzz::check(entry.path().filename() == "data", "a file written outside the data folder", entry.path().string());
  }
  return 0;
}
