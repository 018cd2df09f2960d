local T = require "testing"
local fake = T.fake

local SESSION = { origin = "https://api.example.test", token = "qlrp_token123" }

local function envelopeError(code, message)
  return string.format('{"error":{"code":"%s","message":"%s"}}', code, message)
end

-- One answer of the service and the result record (and retry delay) it must give.
local RESULTS = {
  { "200 with data", { status = 200, body = '{"data":{"id":"g1","n":2}}' },
    { ok = true, status = 200, data = { id = "g1", n = 2 } } },
  { "204 with an empty body", { status = 204, body = "" }, { ok = true, status = 204 } },
  { "200 that is not JSON", { status = 200, body = "<html>ok</html>" }, { ok = true, status = 200 } },
  { "200 without data", { status = 200, body = '{"meta":{}}' }, { ok = true, status = 200 } },
  { "200 with data null", { status = 200, body = '{"data":null}' }, { ok = true, status = 200 } },
  { "429 with Retry-After and the service's code",
    { status = 429, body = envelopeError("RATE_LIMITED", "Slow down"), headers = { { "Retry-After", "7" } } },
    { ok = false, status = 429, code = "RATE_LIMITED", message = "Slow down", retryAfterSeconds = 7 }, 7 },
  { "429 without Retry-After", { status = 429, body = envelopeError("RATE_LIMITED", "Slow down") },
    { ok = false, status = 429, code = "RATE_LIMITED", message = "Slow down" }, 60 },
  { "Retry-After's name is compared without case",
    { status = 429, body = envelopeError("RATE_LIMITED", "x"), headers = { { "rEtRy-aFtEr", " 12 " } } },
    { ok = false, status = 429, code = "RATE_LIMITED", message = "x", retryAfterSeconds = 12 }, 12 },
  { "Retry-After as a date gives no seconds",
    { status = 429, body = envelopeError("RATE_LIMITED", "x"),
      headers = { { "Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT" } } },
    { ok = false, status = 429, code = "RATE_LIMITED", message = "x" }, 60 },
  { "429 without the service's code is not retried", { status = 429, body = "" },
    { ok = false, status = 429, code = "HTTP_429", message = "request failed" } },
  { "502 with an HTML page", { status = 502, body = "<html><body>Bad gateway</body></html>" },
    { ok = false, status = 502, code = "HTTP_502", message = "request failed" }, 5 },
  { "500 with the envelope", { status = 500, body = envelopeError("INTERNAL", "Broken") },
    { ok = false, status = 500, code = "INTERNAL", message = "Broken" }, 5 },
  { "400 with the envelope", { status = 400, body = envelopeError("VALIDATION_FAILED", "title is too long") },
    { ok = false, status = 400, code = "VALIDATION_FAILED", message = "title is too long" } },
  { "envelope without a message", { status = 409, body = '{"error":{"code":"PUBLICATION_CONFLICT"}}' },
    { ok = false, status = 409, code = "PUBLICATION_CONFLICT", message = "request failed" } },
  { "publication incomplete is not retried", { status = 422, body = envelopeError("PUBLICATION_INCOMPLETE", "x") },
    { ok = false, status = 422, code = "PUBLICATION_INCOMPLETE", message = "x" } },
  { "error member that is not an object", { status = 404, body = '{"error":"nope"}' },
    { ok = false, status = 404, code = "HTTP_404", message = "request failed" } },
  { "transport failure with a name", { error = { errorCode = "timedOut", name = "The request timed out." } },
    { ok = false, status = 0, code = "TRANSPORT", message = "The request timed out." }, 5 },
  { "transport failure with a code only", { error = { errorCode = "cannotConnectToHost" } },
    { ok = false, status = 0, code = "TRANSPORT", message = "cannotConnectToHost" }, 5 },
  { "transport failure without details", { error = {} },
    { ok = false, status = 0, code = "TRANSPORT", message = "network error" }, 5 },
  { "no information at all", { none = true },
    { ok = false, status = 0, code = "TRANSPORT", message = "no response from the server" }, 5 },
  { "unreadable status", { status = "abc", body = "" },
    { ok = false, status = 0, code = "HTTP_0", message = "request failed" } },
}

T.test("answers become result records with their retry delay", function()
  local Api = require "QuillaronApi"
  for _, c in ipairs(RESULTS) do
    fake.http.answer(c[2])
    local result = fake.runTask(function() return Api.get(SESSION, "/v1/lightroom/session") end)
    T.eq(result, c[3], c[1])
    T.eq(Api.retryAfter(result), c[4], c[1] .. " (retryAfter)")
    T.settled(c[1])
  end
end)

T.test("requests carry the service's headers in order, the exact body and their time-outs", function()
  local Api = require "QuillaronApi"
  local Json = require "QuillaronJson"
  fake.http.handle(function() return { status = 204 } end)
  local payload = { title = "Wesele Zosi — ślub", operationKey = "lr:x:1:1:100000", status = Json.null }
  local bytes = string.rep("\255\216", 1000)
  fake.runTask(function()
    Api.get(SESSION, "/v1/lightroom/libraries")
    Api.post(SESSION, "/v1/lightroom/libraries", payload)
    Api.postOpen("http://127.0.0.1:18470", "/v1/lightroom/authorizations/redeem", { verifier = "v" })
    Api.putBytes(SESSION, "/v1/lightroom/versions/a:b/content", bytes, "image/jpeg")
  end)
  local body = Json.encode(payload)
  local requests = fake.http.requests()
  local function shape(r)
    return { method = r.method, url = r.url, headers = r.headers, body = r.body, timeout = r.timeout, totalSize = r.totalSize }
  end
  local accept = { field = "Accept", value = "application/json" }
  local bearer = { field = "Authorization", value = "Bearer qlrp_token123" }
  local json = { field = "Content-Type", value = "application/json" }
  T.eq(shape(requests[1]), {
    method = "GET", url = "https://api.example.test/v1/lightroom/libraries", headers = { accept, bearer }, timeout = 60,
  })
  T.eq(shape(requests[2]), {
    method = "POST", url = "https://api.example.test/v1/lightroom/libraries", body = body, timeout = 60,
    headers = { accept, bearer, json, { field = "Content-Length", value = tostring(#body) } },
  })
  T.eq(#body, #'{"operationKey":"lr:x:1:1:100000","status":null,"title":"Wesele Zosi — ślub"}',
    "the length counts bytes, not characters")
  T.eq(shape(requests[3]), {
    method = "POST", url = "http://127.0.0.1:18470/v1/lightroom/authorizations/redeem", body = '{"verifier":"v"}',
    timeout = 60, headers = { accept, json, { field = "Content-Length", value = "16" } },
  })
  T.eq(shape(requests[4]), {
    method = "PUT", url = "https://api.example.test/v1/lightroom/versions/a:b/content", body = bytes,
    timeout = 900, totalSize = 2000,
    headers = { accept, bearer, { field = "Content-Type", value = "image/jpeg" }, { field = "Content-Length", value = "2000" } },
  })
end)

T.test("service calls yield: they fail outside a task and inside a plain pcall", function()
  local Api = require "QuillaronApi"
  T.raises(function() Api.get(SESSION, "/v1/lightroom/session") end)
  local ok = fake.runTask(function()
    return pcall(Api.get, SESSION, "/v1/lightroom/session")
  end)
  T.eq(ok, false)
  T.eq(#fake.http.requests(), 0)
end)

T.test("operation keys carry the kind, the time since 1970, a counter and a random number", function()
  local Api = require "QuillaronApi"
  local posix = math.floor(fake.now())
  local keys = { Api.operationKey("manifest"), Api.operationKey("manifest"), Api.operationKey("revoke") }
  local counters = {}
  for i, key in ipairs(keys) do
    local kind, time, counter, random = key:match("^lr:([%a-]+):(%d+):(%d+):(%d+)$")
    T.ok(kind, key)
    T.eq(tonumber(time), posix, "seconds since 1970, not Lightroom's 2001 epoch")
    T.ok(tonumber(random) >= 100000 and tonumber(random) <= 999999, "random part " .. random)
    counters[i] = tonumber(counter)
  end
  T.ok(keys[1] ~= keys[2], "two keys of one kind in one second differ")
  T.eq({ counters[2] - counters[1], counters[3] - counters[2] }, { 1, 1 })
end)
