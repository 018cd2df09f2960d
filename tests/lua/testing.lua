-- The plug-in tests' assertions and case registry; run.lua drives them.
local T = { cases = {} }

function T.listDir(dir)
  local names = {}
  local p = io.popen('ls -A "' .. dir .. '" 2>/dev/null')
  for name in p:lines() do
    names[#names + 1] = name
  end
  p:close()
  return names
end

function T.test(name, fn)
  table.insert(T.cases, { file = T.currentFile, name = name, fn = fn })
end

local function describe(v, seen)
  seen = seen or {}
  if type(v) == "string" then
    return string.format("%q", v)
  end
  if type(v) ~= "table" then
    return tostring(v)
  end
  if getmetatable(v) ~= nil and rawget(v, "viewType") == nil and next(v) == nil then
    return tostring(v) -- sentinels print as themselves
  end
  if seen[v] then
    return "<cycle>"
  end
  seen[v] = true
  local keys = {}
  for k in pairs(v) do
    keys[#keys + 1] = k
  end
  table.sort(keys, function(a, b)
    if type(a) == type(b) and (type(a) == "number" or type(a) == "string") then
      return a < b
    end
    return type(a) < type(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    parts[#parts + 1] = (type(k) == "string" and k:find("^[%a_][%w_]*$") and k or "[" .. describe(k, seen) .. "]")
      .. " = " .. describe(v[k], seen)
  end
  seen[v] = nil
  return "{ " .. table.concat(parts, ", ") .. " }"
end
T.describe = describe

local function deepEqual(a, b)
  if a == b then
    return true
  end
  if type(a) ~= "table" or type(b) ~= "table" then
    return false
  end
  if getmetatable(a) ~= nil or getmetatable(b) ~= nil then
    return false -- sentinels and objects compare by identity
  end
  for k, v in pairs(a) do
    if not deepEqual(v, b[k]) then
      return false
    end
  end
  for k in pairs(b) do
    if a[k] == nil then
      return false
    end
  end
  return true
end
T.deepEqual = deepEqual

local function fail(label, text)
  error((label and (label .. ": ") or "") .. text, 3)
end

function T.eq(actual, expected, label)
  if not deepEqual(actual, expected) then
    fail(label, "expected " .. describe(expected) .. "\n    got      " .. describe(actual))
  end
end

function T.ok(value, label)
  if not value then
    fail(label, "expected a true value, got " .. describe(value))
  end
end

function T.match(text, pattern, label)
  if type(text) ~= "string" or not text:find(pattern) then
    fail(label, "expected text matching " .. describe(pattern) .. ", got " .. describe(text))
  end
end

-- Calls fn and expects it to raise; with expected text, the message must be exactly that.
function T.raises(fn, expected, label)
  local ok, err = pcall(fn)
  if ok then
    fail(label, "expected an error" .. (expected and (" " .. describe(expected)) or ""))
  end
  if expected ~= nil and err ~= expected then
    fail(label, "expected the error " .. describe(expected) .. "\n    got            " .. describe(err))
  end
  return err
end

-- What a test leaves behind in the fake: errors raised in tasks, requests nobody
-- scripted, scripted answers nobody asked for.
function T.leftovers()
  local fake = T.fake
  local problems = {}
  for _, e in ipairs(fake.state().taskErrors) do
    problems[#problems + 1] = "a task raised: " .. e
  end
  for _, r in ipairs(fake.http.unexpected()) do
    problems[#problems + 1] = "unscripted request: " .. r
  end
  if #fake.http.pending() > 0 then
    problems[#problems + 1] = #fake.http.pending() .. " scripted answer(s) never asked for"
  end
  return problems
end

function T.settled(label)
  local problems = T.leftovers()
  if #problems > 0 then
    fail(label, table.concat(problems, "; "))
  end
end

return T
