--[[
LrHttp backed by a scripted in-process service.

Tests queue answers (fake.http.answer / answerAll) or install a handler; every
request is recorded with its method, URL, ordered headers, body, time-out, total size
and the virtual time it was made. A request nobody scripted is recorded as
unexpected (the test fails) and answered as a dropped connection.

Answer forms:
  { status = 200, body = "...", headers = { { field = "Retry-After", value = "7" } } }
  { error = { errorCode = "timedOut", name = "The request timed out." } }
  { none = true }            -- the SDK returns no information at all
  delay = seconds            -- (any form) the answer takes that long on the virtual clock
]]

local M = {}

local S, env

function M.attach(environment)
  env = environment
end

function M.reset(state)
  S = state
  S.http = { requests = {}, queue = {}, handler = nil, unexpected = {}, browser = {} }
end

function M.answer(answer)
  table.insert(S.http.queue, answer)
end

function M.answerAll(list)
  for _, a in ipairs(list) do
    M.answer(a)
  end
end

-- handler(request) -> answer, used when the queue is empty.
function M.handle(handler)
  S.http.handler = handler
end

function M.requests()
  return S.http.requests
end

function M.unexpected()
  return S.http.unexpected
end

function M.pending()
  return S.http.queue
end

function M.browserOpened()
  return S.http.browser
end

-- The value of a request header (first match, name compared without case).
function M.header(request, name)
  for _, h in ipairs(request.headers) do
    if h.field:lower() == name:lower() then
      return h.value
    end
  end
  return nil
end

local function checkHeaders(what, headers)
  if headers == nil then
    return {}
  end
  assert(type(headers) == "table", what .. ": headers must be an array of { field, value }")
  local copy = {}
  for k in pairs(headers) do
    assert(type(k) == "number", what .. ": headers must be an array of { field, value }, not a map")
  end
  for i, h in ipairs(headers) do
    assert(type(h) == "table" and type(h.field) == "string" and type(h.value) == "string",
      what .. ": header " .. i .. " must be { field = text, value = text }")
    assert(not h.field:find("[%c:]") and not h.value:find("[%c]"),
      what .. ": header " .. h.field .. " holds a control character")
    copy[i] = { field = h.field, value = h.value }
  end
  return copy
end

local function respond(request)
  local answer = table.remove(S.http.queue, 1)
  if not answer and S.http.handler then
    answer = S.http.handler(request)
  end
  if not answer then
    table.insert(S.http.unexpected, request.method .. " " .. request.url)
    return nil, { error = { errorCode = "fake", name = "no scripted answer" } }
  end
  if answer.delay then
    env.yieldToScheduler("LrHttp", { sleep = answer.delay })
  end
  if answer.none then
    return nil, nil
  end
  if answer.error then
    return nil, { error = answer.error }
  end
  local headers = {}
  for i, h in ipairs(answer.headers or {}) do
    headers[i] = { field = h.field or h[1], value = h.value or h[2] }
  end
  headers.status = answer.status or 200
  return answer.body or "", headers
end

local function perform(what, method, url, headers, body, timeout, totalSize)
  env.yieldToScheduler(what)
  assert(type(url) == "string", what .. ": url must be a string")
  local request = {
    method = method,
    url = url,
    headers = checkHeaders(what, headers),
    body = body,
    timeout = timeout,
    totalSize = totalSize,
    time = env.now(),
  }
  table.insert(S.http.requests, request)
  return respond(request)
end

local LrHttp = {}

function LrHttp.get(url, headers, timeout)
  return perform("LrHttp.get", "GET", url, headers, nil, timeout)
end

function LrHttp.post(url, postBody, headers, method, timeout, totalSize)
  assert(type(postBody) == "string", "LrHttp.post: this fake takes the body as a string")
  return perform("LrHttp.post", method or "POST", url, headers, postBody, timeout, totalSize)
end

function LrHttp.openUrlInBrowser(url)
  table.insert(S.http.browser, url)
end

M.LrHttp = LrHttp

return M
