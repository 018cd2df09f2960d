local T = require "testing"

local function Json()
  return require "QuillaronJson"
end

-- A value may be given as a function of the codec, for cases that need its sentinels.
local function valueOf(v, J)
  if type(v) == "function" then
    return v(J)
  end
  return v
end

local ENCODE = {
  { "keys in byte order", { b = 1, a = 2, c = 3 }, '{"a":2,"b":1,"c":3}' },
  { "keys in byte order, not the locale's", { b = 1, B = 2, _ = 3, ["é"] = 4, ab = 5, a = 6 },
    '{"B":2,"_":3,"a":6,"ab":5,"b":1,"é":4}' },
  { "integral float", 3.0, "3" },
  { "fraction", 0.5, "0.5" },
  { "2^53 in the %.14g form", 2 ^ 53, "9.007199254741e+15" },
  { "largest exact integer", 2 ^ 53 - 1, "9007199254740991" },
  { "beyond 32 bits", 4294967296 * 3, "12884901888" },
  { "negative", -42, "-42" },
  { "negative zero", -0.0, "0" },
  { "small", 1e-7, "1e-07" },
  { "a third", 1 / 3, "0.33333333333333" },
  { "empty table", {}, "[]" },
  { "EMPTY_ARRAY", function(J) return J.EMPTY_ARRAY end, "[]" },
  { "null", function(J) return J.null end, "null" },
  { "nil", nil, "null" },
  { "array", { 1, "a", true, false }, '[1,"a",true,false]' },
  { "null keeps an array's length", function(J) return { 1, J.null, 3 } end, "[1,null,3]" },
  { "field sent as null", function(J) return { a = J.null } end, '{"a":null}' },
  { "nested", { a = { b = {} }, z = { 1, { y = 2 } } }, '{"a":{"b":[]},"z":[1,{"y":2}]}' },
  { "escapes", 'q"b\\s\b\f\n\r\t\1\31\127/', '"q\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f/"' },
  { "line feed, tab and byte 1", "a\nb\tc\1", '"a\\nb\\tc\\u0001"' },
  { "Polish letters pass as UTF-8", "zażółć gęślą jaźń", '"zażółć gęślą jaźń"' },
  { "NUL byte", "a\0b", '"a\\u0000b"' },
}

T.test("encode: values, numbers, strings and key order", function()
  local J = Json()
  for _, c in ipairs(ENCODE) do
    local value = valueOf(c[2], J)
    T.eq(J.encode(value), c[3], c[1])
    T.eq(J.encode(value), c[3], c[1] .. " (same bytes again)")
  end
end)

local ENCODE_ERRORS = {
  { "number keys beside a text key", { 1, 2, x = 3 }, "QuillaronJson: object keys must be strings" },
  { "sparse array", { [1] = 1, [3] = 3 }, "QuillaronJson: object keys must be strings" },
  { "boolean key", { [true] = 1 }, "QuillaronJson: object keys must be strings" },
  { "NaN", 0 / 0, "QuillaronJson: cannot encode a non-finite number" },
  { "infinity", math.huge, "QuillaronJson: cannot encode a non-finite number" },
  { "nested minus infinity", { a = { -math.huge } }, "QuillaronJson: cannot encode a non-finite number" },
  { "function", function() return print end, "QuillaronJson: cannot encode a value of type function" },
  { "nested coroutine", { a = { b = coroutine.create(function() end) } }, "QuillaronJson: cannot encode a value of type thread" },
  { "a table inside itself", function() local t = { a = 1 } t.self = t return t end,
    "QuillaronJson: cannot encode a table that contains itself" },
}

T.test("encode: refusals", function()
  local J = Json()
  for _, c in ipairs(ENCODE_ERRORS) do
    T.raises(function() J.encode(valueOf(c[2], J)) end, c[3], c[1])
  end
  -- A table used twice, but not inside itself, is fine.
  local shared = { 1 }
  T.eq(J.encode({ a = shared, b = shared }), '{"a":[1],"b":[1]}')
end)

local DECODE = {
  { '{"a":1,"b":[true,false,null],"c":"x"}', function(J) return { a = 1, b = { true, false, J.null }, c = "x" } end },
  { ' \t\r\n{ "a" : 1 , "b" : [ ] } \n', { a = 1, b = {} } },
  { '{"k":null}', function(J) return { k = J.null } end },
  { '{"a":1,"a":2}', { a = 2 } },
  { "{}", {} },
  { "[]", {} },
  { '"\\ud83d\\ude00"', "\240\159\152\128" },
  { '"\\u0105\\u00e9A"', "ąéA" },
  { '"\\u0000"', "\0" },
  { '"\\udc00"', "\237\176\128" },
  { '"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\/\b\f\n\r\t' },
  { '"zażółć\127"', "zażółć\127" },
  { "-0.5e+2", -50 },
  { "007", 7 },
  { "1E3", 1000 },
  { "12884901888", 12884901888 },
  { "0.1", 0.1 },
  { "true", true },
  { " null ", function(J) return J.null end },
}

T.test("decode: documents", function()
  local J = Json()
  for _, c in ipairs(DECODE) do
    local expected = valueOf(c[2], J)
    T.eq(J.decode(c[1]), expected, c[1])
    local value, err = J.tryDecode(c[1])
    T.eq({ value, err }, { expected }, "tryDecode " .. c[1])
  end
end)

local DECODE_ERRORS = {
  { '{"a":1}{"b":2}', "trailing content at position 8" },
  { "[1]x", "trailing content at position 4" },
  { '"abc', "unterminated string at position 5" },
  { '{"a":"bc', "unterminated string at position 9" },
  { '"ab\\', "unterminated string at position 5" },
  { '"\\ud83d"', "lone high surrogate at position 8" },
  { '"\\ud83dx"', "lone high surrogate at position 8" },
  { '"\\ud83d\\u0041"', "malformed surrogate pair at position 8" },
  { '"\\ud83d\\uzz00"', "malformed \\u escape at position 8" },
  { '"\\u12g4"', "malformed \\u escape at position 2" },
  { '"\\u12"', "malformed \\u escape at position 2" },
  { '"\\x"', "unknown escape at position 2" },
  { '"a\nb"', "raw control character in string at position 3" },
  { '"a\0b"', "raw control character in string at position 3" },
  { "-", "malformed number at position 1" },
  { "[1e]", "malformed number at position 2" },
  { "1+2", "malformed number at position 1" },
  { "--1", "malformed number at position 1" },
  { "", "unexpected end of input at position 1" },
  { "   ", "unexpected end of input at position 4" },
  { "[1,", "unexpected end of input at position 4" },
  { "[1", "unexpected end of input at position 3" },
  { "{", "unexpected end of input at position 2" },
  { '{"a"', "unexpected end of input at position 5" },
  { '{"a":', "unexpected end of input at position 6" },
  { '{"a":1,}', 'expected " at position 8' },
  { "{a:1}", 'expected " at position 2' },
  { '{"a" 1}', "expected : at position 6" },
  { '{"a":1 "b":2}', "expected , or } at position 8" },
  { "[1 2]", "expected , or ] at position 4" },
  { "[1,]", "unexpected character ] at position 4" },
  { "nul", "unexpected character n at position 1" },
  { "True", "unexpected character T at position 1" },
  { "'a'", "unexpected character ' at position 1" },
}

T.test("decode: errors name the reason and the position", function()
  local J = Json()
  for _, c in ipairs(DECODE_ERRORS) do
    local expected = "QuillaronJson: " .. c[2]
    T.raises(function() J.decode(c[1]) end, expected, c[1])
    local value, err = J.tryDecode(c[1])
    T.eq({ value, err }, { nil, expected }, "tryDecode " .. c[1])
  end
  for _, notText in ipairs({ 5, {}, true }) do
    T.raises(function() J.decode(notText) end, "QuillaronJson: decode expects a string")
  end
  T.raises(function() J.decode(nil) end, "QuillaronJson: decode expects a string")
end)

T.test("encode(decode(encode(v))) is encode(v)", function()
  local J = Json()
  local values = {
    { z = 1, a = { "x", J.null, { 1.5, -2, 1e300 } }, m = "zażółć\n\"\\\1", e = J.EMPTY_ARRAY, t = true },
    { 0.1, 1 / 3, 2 ^ 53, -2 ^ 60, 123456789012 },
    "\240\159\152\128",
  }
  for _, v in ipairs(values) do
    local once = J.encode(v)
    T.eq(J.encode(J.decode(once)), once)
  end
  T.eq(J.encode(J.decode("{}")), "[]", "an empty object comes back as an empty array")
  for _, c in ipairs(DECODE) do
    local once = J.encode(J.decode(c[1]))
    T.eq(J.encode(J.decode(once)), once, c[1])
  end
end)

T.test("the sentinels print as themselves and cannot be changed", function()
  local J = Json()
  T.eq(tostring(J.null), "null")
  T.eq(tostring(J.EMPTY_ARRAY), "[]")
  T.raises(function() J.null.x = 1 end)
  T.raises(function() J.EMPTY_ARRAY[1] = 1 end)
end)

-- Under a numeric locale with a decimal comma, printf and strtod use the comma.
T.test("numbers are written and read with a point under a decimal-comma locale", function()
  local settings = T.settings
  local script = settings.sourceDir .. "/tests/lua/locale_check.lua"
  local command = string.format('lua5.1 "%s" "%s" 2>&1', script, settings.pluginDir)
  local p = io.popen(command)
  local output = p:read("*a")
  p:close()
  if output:find("^no decimal%-comma locale") then
    -- Make one for this run from the system's locale sources, if they are there.
    local dir = settings.binaryDir .. "/lua-tests/locales"
    os.execute(string.format('mkdir -p "%s" && localedef -i pl_PL -f UTF-8 "%s/pl_PL.UTF-8" >/dev/null 2>&1', dir, dir))
    p = io.popen(string.format('LOCPATH="%s" %s', dir, command))
    output = p:read("*a")
    p:close()
  end
  if output:find("^no decimal%-comma locale") then
    io.stderr:write("note: no decimal-comma locale available; the codec's locale check did not run\n")
    return
  end
  T.eq(output, "ok\n")
end)
