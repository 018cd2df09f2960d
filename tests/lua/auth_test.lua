local T = require "testing"
local fake = T.fake
local sha256 = require "fake.sha256"

local PREFIX = T.settings.tokenPrefix
local OTHER_PREFIX = PREFIX == "rcpt_" and "link_" or "rcpt_"
local ORIGIN = "https://api.example.test"
local NOT_A_PLUGIN_TOKEN = "this is not a plug-in token — it should start with " .. PREFIX

local function passwords()
  return fake.state().passwords
end

T.test("storeToken trims and checks the token before anything is stored or sent", function()
  local Auth = require "QuillaronAuth"
  local cases = {
    { "trailing line feed", "k1", PREFIX .. "abc123\n", "k1", PREFIX .. "abc123" },
    { "spaces and CR LF around", "k2", "  " .. PREFIX .. "abc\r\n", "k2", PREFIX .. "abc" },
    { "blank key", "  ", PREFIX .. "abc", nil, nil, "missing credential key" },
    { "no key", nil, PREFIX .. "abc", nil, nil, "missing credential key" },
    { "no token", "k3", nil, nil, nil, "the token is empty" },
    { "blank token", "k3", " \n\t", nil, nil, "the token is empty" },
    { "recipient-link token", "k3", OTHER_PREFIX .. "abc", nil, nil, NOT_A_PLUGIN_TOKEN },
    { "prefix in the wrong case", "k3", PREFIX:upper() .. "abc", nil, nil, NOT_A_PLUGIN_TOKEN },
    { "line break inside", "k3", PREFIX .. "abc\nAuthorization: x", nil, nil,
      "the token holds spaces or other characters a token never has — copy it again from Studio" },
  }
  for _, c in ipairs(cases) do
    local key, message = Auth.storeToken(c[2], c[3])
    T.eq({ key, message }, { c[4], c[6] }, c[1])
    if c[4] then
      T.eq(passwords()[c[4]], c[5], c[1] .. " (stored)")
    end
  end
  T.eq(passwords().k3, nil, "refused tokens are not stored")
  T.eq(#fake.http.requests(), 0, "refused before any request")
end)

T.test("readToken treats a blank key or a blank entry as no token", function()
  local Auth = require "QuillaronAuth"
  local LrPasswords = import "LrPasswords"
  LrPasswords.store("empty", "")
  LrPasswords.store("spaces", "  ")
  LrPasswords.store("good", PREFIX .. "t")
  local cases = { { nil, nil }, { " ", nil }, { "missing", nil }, { "empty", nil }, { "spaces", nil },
    { "good", PREFIX .. "t" } }
  for _, c in ipairs(cases) do
    T.eq(Auth.readToken(c[1]), c[2], tostring(c[1]))
  end
end)

T.test("the credential key is made from the time since 1970 and a random number", function()
  local Auth = require "QuillaronAuth"
  local seconds, random = Auth.newCredentialKey():match("^quillaron%-token%-(%d+)%-(%d+)$")
  T.eq(tonumber(seconds), math.floor(fake.now()))
  T.ok(#random == 6, random)
end)

T.test("connection codes and connect links", function()
  local Auth = require "QuillaronAuth"
  local challenge = "abcdef" .. string.rep("0123456789", 5) .. "01234567"
  T.eq(#challenge, 64)
  local codes = {
    { challenge, "ABC-DEF" },
    { challenge:upper(), nil },
    { challenge:sub(2), nil },
    { challenge:sub(1, 63) .. "g", nil },
    { nil, nil },
  }
  for _, c in ipairs(codes) do
    T.eq(Auth.connectionCode(c[1]), c[2], tostring(c[1]))
  end
  local base = "quillaron-studio://lightroom/connect?challenge=" .. challenge .. "&plugin="
  local links = {
    { "0.12.1", base .. "0.12.1" },
    { "10.200.3000", base .. "10.200.3000" },
    { "1.2", base .. "0.0.0" },
    { "1.2.3.4", base .. "0.0.0" },
    { "a.b.c", base .. "0.0.0" },
    { "1.2.3\"; rm -rf ~", base .. "0.0.0" },
    { nil, base .. "0.0.0" },
  }
  for _, c in ipairs(links) do
    T.eq(Auth.connectUrl(challenge, c[1]), c[2], tostring(c[1]))
  end
  T.eq(Auth.connectUrl(challenge:upper(), "0.12.1"), nil)
end)

T.test("a new connection's challenge is the SHA-256 of its verifier", function()
  local Auth = require "QuillaronAuth"
  fake.state().digestUpperCase = true -- the SDK's hex may come in either case
  local a = fake.runTask(Auth.newConnection)
  local b = fake.runTask(Auth.newConnection)
  T.match(a.verifier, "^" .. string.rep("[0-9a-f]", 64) .. "$")
  T.eq(a.challenge, sha256.hex(a.verifier))
  T.eq(a.code, Auth.connectionCode(a.challenge))
  T.ok(a.verifier ~= b.verifier, "every attempt has its own secret")
end)

T.test("a Lightroom without the digest offers a pasted token instead", function()
  local Auth = require "QuillaronAuth"
  fake.hideNamespace("LrDigest")
  local connection, message = fake.runTask(Auth.newConnection)
  T.eq({ connection, message }, { nil, "Could not prepare the connection. Paste a token instead." })
end)

T.test("opening the desktop program: /usr/bin/open on macOS, the browser opener on Windows", function()
  local Auth = require "QuillaronAuth"
  local url = "quillaron-studio://lightroom/connect?challenge=" .. string.rep("a", 64) .. "&plugin=0.12.1"
  local exitStatus = 0
  fake.state().executeResult = function() return exitStatus end

  T.eq(fake.runTask(Auth.openApp, url), true, "registered")
  T.eq(fake.state().commands, { '/usr/bin/open "' .. url .. '"' })
  exitStatus = 1
  T.eq(fake.runTask(Auth.openApp, url), false, "no application for the scheme")
  T.raises(function() Auth.openApp(url) end, nil, "the command execution needs a task")

  T.eq(fake.runTask(Auth.openApp, 'x://a" ; touch /tmp/p "'), false, "shell characters are refused")
  T.eq(#fake.state().commands, 2, "and nothing runs")

  fake.setPlatform("win")
  T.eq(fake.runTask(Auth.openApp, url), true)
  T.eq(fake.http.browserOpened(), { url })
  T.eq(#fake.state().commands, 2)
end)

T.test("the API origin: the setting without trailing slashes, else the default; plain http only to this computer", function()
  local Auth = require "QuillaronAuth"
  local default = T.settings.apiOrigin
  local cases = {
    { nil, default },
    { "", default },
    { "   ", default },
    { "https://api.example.test/", "https://api.example.test" },
    { "https://api.example.test///", "https://api.example.test" },
    { "  https://api.example.test:8443  ", "https://api.example.test:8443" },
    { "http://127.0.0.1:9000/", "http://127.0.0.1:9000" },
    { "http://localhost:9000", "http://localhost:9000" },
    { "http://[::1]:9000", "http://[::1]:9000" },
    { "http://api.example.test", default },
    { "http://127.0.0.1.evil.test", default },
    { "https://user@evil.test", default },
    { "https://evil.test/?x=", default },
    { "ftp://api.example.test", default },
    { "https://api.example.test/\nx", default },
  }
  for _, c in ipairs(cases) do
    T.eq(Auth.originOf({ apiOrigin = c[1] }), c[2], tostring(c[1]))
  end
  T.eq(Auth.originOf(nil), default)
end)

local function tokenAnswer(token, studio)
  return { status = 200, body = string.format('{"data":{"token":"%s","tenantDisplayName":"%s"}}', token, studio) }
end

local UNAPPROVED = { status = 401, body = '{"error":{"code":"UNAUTHENTICATED","message":"Not approved"}}' }
local DROPPED = { error = { errorCode = "networkConnectionLost", name = "The network connection was lost." } }

T.test("waiting for the approval in the desktop program", function()
  local Auth = require "QuillaronAuth"
  local cases = {
    { "401, a dropped connection, then a token", { UNAPPROVED, DROPPED, tokenAnswer(PREFIX .. "tok", "Studio Ala") },
      { ok = true, token = PREFIX .. "tok", studioName = "Studio Ala" }, { 0, 3, 6 } },
    { "a server error is waited out", { { status = 503, body = "<html/>" }, tokenAnswer(PREFIX .. "t2", "S") },
      { ok = true, token = PREFIX .. "t2", studioName = "S" }, { 0, 3 } },
    { "a token without the prefix", { tokenAnswer(OTHER_PREFIX .. "tok", "S") },
      { ok = false, message = "The server answered in a way this plug-in does not understand. Update the plug-in." }, { 0 } },
    { "a token that could break a header", { tokenAnswer(PREFIX .. "a\\r\\nb", "S") },
      { ok = false, message = "The server answered in a way this plug-in does not understand. Update the plug-in." }, { 0 } },
    { "success without data", { { status = 200, body = "{}" } },
      { ok = false, message = "The server answered in a way this plug-in does not understand. Update the plug-in." }, { 0 } },
    { "a token without a studio name", { { status = 200, body = '{"data":{"token":"' .. PREFIX .. 'x","tenantDisplayName":null}}' } },
      { ok = true, token = PREFIX .. "x" }, { 0 } },
    { "429 stops at once with the waiting time",
      { { status = 429, body = '{"error":{"code":"RATE_LIMITED","message":"m"}}', headers = { { "Retry-After", "30" } } } },
      { ok = false, message = "Too many attempts. Try again in 30 s." }, { 0 } },
    { "429 without Retry-After", { { status = 429, body = '{"error":{"code":"RATE_LIMITED","message":"m"}}' } },
      { ok = false, message = "Too many attempts. Try again in 60 s." }, { 0 } },
    { "another refusal stops with the service's message",
      { { status = 400, body = '{"error":{"code":"INVALID_VERIFIER","message":"The verifier is malformed."}}' } },
      { ok = false, message = "The verifier is malformed." }, { 0 } },
  }
  local connection = { verifier = string.rep("ab", 32) }
  for _, c in ipairs(cases) do
    fake.reset()
    fake.http.answerAll(c[2])
    local start = fake.now()
    local outcome = fake.runTask(Auth.awaitConnection, ORIGIN, connection)
    T.eq(outcome, c[3], c[1])
    local times = {}
    for i, r in ipairs(fake.http.requests()) do
      times[i] = r.time - start
      T.eq({ r.method, r.url, r.body, fake.http.header(r, "Authorization") },
        { "POST", ORIGIN .. "/v1/lightroom/authorizations/redeem", '{"verifier":"' .. connection.verifier .. '"}' },
        c[1] .. ": the redemption carries the verifier and no token")
    end
    T.eq(times, c[4], c[1] .. ": question times")
    T.settled(c[1])
  end
end)

T.test("nobody approving ends the wait after 120 s of questions 3 s apart", function()
  local Auth = require "QuillaronAuth"
  fake.http.handle(function() return UNAPPROVED end)
  local start = fake.now()
  local outcome = fake.runTask(Auth.awaitConnection, ORIGIN, { verifier = "v" })
  T.eq(outcome, { ok = false,
    message = "Nobody confirmed in the Quillaron Studio app in time. Click \"Connect\" to try again." })
  local requests = fake.http.requests()
  T.eq(#requests, 40)
  T.eq(requests[40].time - start, 117)
end)

T.test("a cancelled wait stops before the next question", function()
  local Auth = require "QuillaronAuth"
  fake.http.answerAll({ UNAPPROVED, UNAPPROVED })
  local asked = 0
  local outcome = fake.runTask(Auth.awaitConnection, ORIGIN, { verifier = "v" }, {
    cancelled = function()
      asked = asked + 1
      return #fake.http.requests() >= 2
    end,
  })
  T.eq(outcome, { ok = false, cancelled = true, message = "Connecting was cancelled." })
  T.eq(#fake.http.requests(), 2)
  T.eq(asked, 4, "asked before each question and again when its answer is back")
end)

local function storedSettings(token)
  local LrPasswords = import "LrPasswords"
  if token then
    LrPasswords.store("key-1", token)
  end
  return fake.observable.new({ credentialKey = "key-1", apiOrigin = ORIGIN })
end

T.test("testing the connection", function()
  local cases = {
    { "success", { status = 200, body = '{"data":{"tenantDisplayName":"Studio Ala","expiresAt":"2027-01-01T00:00:00Z"}}' },
      { ok = true, studioName = "Studio Ala", expiresAt = "2027-01-01T00:00:00Z", message = "Connected to studio Studio Ala." } },
    { "success without a name", { status = 200, body = '{"data":{}}' }, { ok = true, message = "Connected to studio ?." } },
    { "401", { status = 401, body = "" },
      { ok = false, message = "The token does not work. Issue a new one in Studio, in the \"Lightroom plug-in\" section." } },
    { "UNAUTHENTICATED", { status = 403, body = '{"error":{"code":"UNAUTHENTICATED","message":"m"}}' },
      { ok = false, message = "The token does not work. Issue a new one in Studio, in the \"Lightroom plug-in\" section." } },
    { "rate limited", { status = 429, body = '{"error":{"code":"RATE_LIMITED","message":"m"}}', headers = { { "Retry-After", "12" } } },
      { ok = false, message = "Too many attempts. Try again in 12 s." } },
    { "rate limited without a header", { status = 429, body = '{"error":{"code":"RATE_LIMITED","message":"m"}}' },
      { ok = false, message = "Too many attempts. Try again in 60 s." } },
    { "no connection", DROPPED, { ok = false, message = "No connection to the server. Check your internet and try again." } },
    { "another failure", { status = 500, body = '{"error":{"code":"INTERNAL","message":"Maintenance"}}' },
      { ok = false, message = "Maintenance" } },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    local Auth = require "QuillaronAuth"
    fake.http.answer(c[2])
    local result = fake.runTask(Auth.testConnection, storedSettings(PREFIX .. "tok"))
    T.eq(result, c[3], c[1])
    local r = fake.http.requests()[1]
    T.eq({ r.method, r.url, fake.http.header(r, "Authorization") },
      { "GET", ORIGIN .. "/v1/lightroom/session", "Bearer " .. PREFIX .. "tok" }, c[1])
    T.settled(c[1])
  end
  fake.reset()
  T.unloadPlugin()
  local Auth = require "QuillaronAuth"
  T.eq(fake.runTask(Auth.testConnection, storedSettings(nil)), { ok = false, message = "no stored token" })
  T.eq(#fake.http.requests(), 0)
end)

T.test("signing out empties the entry unless the revocation failed", function()
  local cases = {
    { "revoked", { status = 200, body = '{"data":{}}' }, { true }, "" },
    { "already signed out (404)", { status = 404, body = "<html/>" }, { true }, "" },
    { "already signed out (NOT_FOUND)", { status = 410, body = '{"error":{"code":"NOT_FOUND","message":"gone"}}' }, { true }, "" },
    { "refused", { status = 401, body = '{"error":{"code":"UNAUTHENTICATED","message":"Token expired"}}' },
      { false, "Token expired" }, PREFIX .. "tok" },
    { "server error", { status = 500, body = "" }, { false, "request failed" }, PREFIX .. "tok" },
    { "dropped", DROPPED, { false, "The network connection was lost." }, PREFIX .. "tok" },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    local Auth = require "QuillaronAuth"
    local settings = storedSettings(PREFIX .. "tok")
    local session = Auth.session(settings)
    fake.http.answer(c[2])
    T.eq({ fake.runTask(Auth.signOut, session, "key-1") }, c[3], c[1])
    T.eq(passwords()["key-1"], c[4], c[1] .. ": the stored entry")
    local r = fake.http.requests()[1]
    T.eq({ r.method, r.url, fake.http.header(r, "Authorization") },
      { "POST", ORIGIN .. "/v1/lightroom/session/revoke", "Bearer " .. PREFIX .. "tok" }, c[1])
    T.match(r.body, '^{"operationKey":"lr:revoke:%d+:%d+:%d+"}$', c[1])
    T.settled(c[1])
  end
end)

T.test("a session needs a stored token", function()
  local Auth = require "QuillaronAuth"
  T.eq({ Auth.session(storedSettings(nil)) }, { nil, "no stored token" })
  T.eq(Auth.session(storedSettings(PREFIX .. "tok")), { origin = ORIGIN, token = PREFIX .. "tok" })
end)
