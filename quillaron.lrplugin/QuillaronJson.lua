--[[
JSON for the plug-in: Lightroom's SDK has none.

The decoder never returns half a value: a cut or padded document is an error, so a
truncated answer cannot pass for a whole one. The encoder is deterministic (keys in
byte order, no white space), so a retried request body is byte for byte the same.
Uses nothing of the SDK.
]]

local M = {}

local PREFIX = "QuillaronJson: "

local function sentinel(text)
  return setmetatable({}, {
    __tostring = function() return text end,
    __newindex = function() error(PREFIX .. "the " .. text .. " sentinel cannot be changed", 2) end,
    __metatable = false,
  })
end

-- Assigning nil removes a field, so a JSON null needs a value of its own.
M.null = sentinel("null")
M.EMPTY_ARRAY = sentinel("[]")

local null, EMPTY_ARRAY = M.null, M.EMPTY_ARRAY

local format, byte, char, sub, find, gsub = string.format, string.byte, string.char, string.sub, string.find, string.gsub
local concat, floor, huge = table.concat, math.floor, math.huge

-- The C library formats and parses numbers with the locale's decimal point, which
-- Lightroom may have set to a comma; JSON always wants ".".
local function localePoint()
  return sub(format("%.1f", 0.5), 2, 2)
end

---------------------------------------------------------------------------
-- Encoding

local ESCAPES = {
  ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
  ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t",
}

local function escapeByte(c)
  return ESCAPES[c] or format("\\u%04x", byte(c))
end

local function encodeString(s)
  return '"' .. gsub(s, '[%z\1-\31"\\\127]', escapeByte) .. '"'
end

local TWO_53 = 2 ^ 53

local function encodeNumber(n)
  if n ~= n or n == huge or n == -huge then
    error(PREFIX .. "cannot encode a non-finite number", 0)
  end
  if n == 0 then
    return "0" -- also for -0
  end
  if n == floor(n) and n < TWO_53 and n > -TWO_53 then
    -- "%d" is only 32 bits wide on some platforms; "%.0f" of an integral value is exact.
    return format("%.0f", n)
  end
  local text = format("%.14g", n)
  local point = localePoint()
  if point ~= "." then
    text = gsub(text, "%" .. point, ".")
  end
  return text
end

-- Byte order, not the locale's collation that the built-in "<" on strings uses.
local function byteLess(a, b)
  local la, lb = #a, #b
  local n = la < lb and la or lb
  for i = 1, n do
    local x, y = byte(a, i), byte(b, i)
    if x ~= y then
      return x < y
    end
  end
  return la < lb
end

local encodeValue

local function encodeTable(t, out, active)
  if active[t] then
    error(PREFIX .. "cannot encode a table that contains itself", 0)
  end
  active[t] = true
  local count, allNumbers = 0, true
  for k in pairs(t) do
    count = count + 1
    if type(k) ~= "number" then
      allNumbers = false
    end
  end
  if allNumbers and count == #t then
    out[#out + 1] = "["
    for i = 1, count do
      if i > 1 then
        out[#out + 1] = ","
      end
      encodeValue(t[i], out, active)
    end
    out[#out + 1] = "]"
  else
    local keys = {}
    for k in pairs(t) do
      if type(k) ~= "string" then
        error(PREFIX .. "object keys must be strings", 0)
      end
      keys[#keys + 1] = k
    end
    table.sort(keys, byteLess)
    out[#out + 1] = "{"
    for i, k in ipairs(keys) do
      if i > 1 then
        out[#out + 1] = ","
      end
      out[#out + 1] = encodeString(k)
      out[#out + 1] = ":"
      encodeValue(t[k], out, active)
    end
    out[#out + 1] = "}"
  end
  active[t] = nil
end

encodeValue = function(v, out, active)
  local kind = type(v)
  if v == nil or v == null then
    out[#out + 1] = "null"
  elseif v == EMPTY_ARRAY then
    out[#out + 1] = "[]"
  elseif kind == "boolean" then
    out[#out + 1] = v and "true" or "false"
  elseif kind == "number" then
    out[#out + 1] = encodeNumber(v)
  elseif kind == "string" then
    out[#out + 1] = encodeString(v)
  elseif kind == "table" then
    encodeTable(v, out, active)
  else
    error(PREFIX .. "cannot encode a value of type " .. kind, 0)
  end
end

function M.encode(value)
  local out = {}
  encodeValue(value, out, {})
  return concat(out)
end

---------------------------------------------------------------------------
-- Decoding

local function fail(reason, pos)
  error(PREFIX .. reason .. " at position " .. pos, 0)
end

local function skipSpace(text, pos)
  local _, last = find(text, "^[ \t\r\n]*", pos)
  return last + 1
end

local function utf8(cp)
  if cp < 0x80 then
    return char(cp)
  elseif cp < 0x800 then
    return char(0xC0 + floor(cp / 0x40), 0x80 + cp % 0x40)
  elseif cp < 0x10000 then
    return char(0xE0 + floor(cp / 0x1000), 0x80 + floor(cp / 0x40) % 0x40, 0x80 + cp % 0x40)
  end
  return char(0xF0 + floor(cp / 0x40000), 0x80 + floor(cp / 0x1000) % 0x40,
    0x80 + floor(cp / 0x40) % 0x40, 0x80 + cp % 0x40)
end

local SIMPLE_ESCAPES = {
  ['"'] = '"', ["\\"] = "\\", ["/"] = "/",
  b = "\b", f = "\f", n = "\n", r = "\r", t = "\t",
}

-- pos is at the "u" of a \u escape; answers the number and the position after it.
local function readHex4(text, pos)
  local digits = sub(text, pos + 1, pos + 4)
  if not find(digits, "^%x%x%x%x$") then
    fail("malformed \\u escape", pos - 1)
  end
  return tonumber(digits, 16), pos + 5
end

local function decodeString(text, pos)
  -- pos is just after the opening quote
  local parts = {}
  local len = #text
  while true do
    local at = find(text, '[%z\1-\31"\\]', pos)
    if not at then
      fail("unterminated string", len + 1)
    end
    if at > pos then
      parts[#parts + 1] = sub(text, pos, at - 1)
    end
    local c = sub(text, at, at)
    if c == '"' then
      return concat(parts), at + 1
    elseif c == "\\" then
      local e = sub(text, at + 1, at + 1)
      if e == "" then
        fail("unterminated string", len + 1)
      elseif SIMPLE_ESCAPES[e] then
        parts[#parts + 1] = SIMPLE_ESCAPES[e]
        pos = at + 2
      elseif e == "u" then
        local cp, after = readHex4(text, at + 1)
        if cp >= 0xD800 and cp <= 0xDBFF then
          if sub(text, after, after + 1) ~= "\\u" then
            fail("lone high surrogate", after)
          end
          local low, afterLow = readHex4(text, after + 1)
          if low < 0xDC00 or low > 0xDFFF then
            fail("malformed surrogate pair", after)
          end
          cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00)
          after = afterLow
        end
        parts[#parts + 1] = utf8(cp)
        pos = after
      else
        fail("unknown escape", at)
      end
    else
      fail("raw control character in string", at)
    end
  end
end

local function decodeNumber(text, pos)
  local _, last = find(text, "^-?%d+%.?%d*[eE]?[-+]?%d*", pos)
  if not last then
    fail("malformed number", pos)
  end
  local literal = sub(text, pos, last)
  local point = localePoint()
  if point ~= "." then
    literal = gsub(literal, "%.", point)
  end
  local n = tonumber(literal)
  if not n then
    fail("malformed number", pos)
  end
  return n, last + 1
end

local LITERALS = { t = { "true", true }, f = { "false", false }, n = { "null", null } }

local decodeValue

-- Past white space, the character wanted; answers the position after it.
local function expect(text, pos, wanted)
  pos = skipSpace(text, pos)
  local c = sub(text, pos, pos)
  if c == "" then
    fail("unexpected end of input", pos)
  elseif c ~= wanted then
    fail("expected " .. wanted, pos)
  end
  return pos + 1
end

-- After a member: true at the closing bracket, false after a comma; and the position
-- past either.
local function closeOrComma(text, pos, close)
  pos = skipSpace(text, pos)
  local c = sub(text, pos, pos)
  if c == close then
    return true, pos + 1
  elseif c == "" then
    fail("unexpected end of input", pos)
  elseif c ~= "," then
    fail("expected , or " .. close, pos)
  end
  return false, pos + 1
end

local function decodeArray(text, pos)
  local result, n = {}, 0
  pos = skipSpace(text, pos)
  if sub(text, pos, pos) == "]" then
    return result, pos + 1
  end
  while true do
    local v, closed
    v, pos = decodeValue(text, pos)
    n = n + 1
    result[n] = v
    closed, pos = closeOrComma(text, pos, "]")
    if closed then
      return result, pos
    end
  end
end

local function decodeObject(text, pos)
  local result = {}
  pos = skipSpace(text, pos)
  if sub(text, pos, pos) == "}" then
    return result, pos + 1
  end
  while true do
    local key, v, closed
    key, pos = decodeString(text, expect(text, pos, '"'))
    v, pos = decodeValue(text, expect(text, pos, ":"))
    result[key] = v
    closed, pos = closeOrComma(text, pos, "}")
    if closed then
      return result, pos
    end
  end
end

decodeValue = function(text, pos)
  pos = skipSpace(text, pos)
  local c = sub(text, pos, pos)
  if c == "" then
    fail("unexpected end of input", pos)
  elseif c == "{" then
    return decodeObject(text, pos + 1)
  elseif c == "[" then
    return decodeArray(text, pos + 1)
  elseif c == '"' then
    return decodeString(text, pos + 1)
  elseif c == "-" or find(c, "^%d") then
    return decodeNumber(text, pos)
  end
  local literal = LITERALS[c]
  if literal and sub(text, pos, pos + #literal[1] - 1) == literal[1] then
    return literal[2], pos + #literal[1]
  end
  fail("unexpected character " .. c, pos)
end

function M.decode(text)
  if type(text) ~= "string" then
    error(PREFIX .. "decode expects a string", 0)
  end
  local value, pos = decodeValue(text, 1)
  pos = skipSpace(text, pos)
  if pos <= #text then
    fail("trailing content", pos)
  end
  return value
end

function M.tryDecode(text)
  local ok, result = pcall(M.decode, text)
  if ok then
    return result
  end
  return nil, result
end

return M
