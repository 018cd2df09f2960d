-- Run by json_test in a child process: switches the numeric locale to one with a
-- decimal comma and checks that the codec still writes and reads ".".
local pluginDir = arg[1]
package.path = pluginDir .. "/?.lua;" .. package.path

local switched = false
for _, name in ipairs({ "pl_PL.UTF-8", "pl_PL.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8" }) do
  if os.setlocale(name, "numeric") and string.format("%.1f", 0.5) == "0,5" then
    switched = true
    break
  end
end
if not switched then
  print("no decimal-comma locale")
  os.exit(0)
end

local J = require "QuillaronJson"
local problems = {}
local function check(label, actual, expected)
  if actual ~= expected then
    problems[#problems + 1] = label .. ": got " .. tostring(actual) .. ", expected " .. tostring(expected)
  end
end
check("encode 0.5", J.encode(0.5), "0.5")
check("encode 1/3", J.encode({ 1 / 3 }), "[0.33333333333333]")
check("encode 2^53", J.encode(2 ^ 53), "9.007199254741e+15")
check("decode 0.5", J.decode("0.5"), 0.5)
check("decode -1.25e2", J.decode("-1.25e2"), -125)
check("decode 1,5 is refused", (J.tryDecode("1,5")), nil)
check("round trip", J.encode(J.decode(J.encode({ x = 2.75 }))), '{"x":2.75}')
print(#problems == 0 and "ok" or table.concat(problems, "\n"))
