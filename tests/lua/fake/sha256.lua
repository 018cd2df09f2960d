-- SHA-256 in Lua 5.1 with Debian's lua-bitop, for the fake LrDigest.
local bit = require "bit"

local band, bnot, bxor, ror, rshift, lshift, bor, tobit, tohex =
  bit.band, bit.bnot, bit.bxor, bit.ror, bit.rshift, bit.lshift, bit.bor, bit.tobit, bit.tohex
local byte, char, rep, sub = string.byte, string.char, string.rep, string.sub
local floor = math.floor

local K = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
}

local function compress(H, s, offset)
  local w = {}
  for i = 0, 15 do
    local a, b, c, d = byte(s, offset + i * 4 + 1, offset + i * 4 + 4)
    w[i] = bor(lshift(a, 24), lshift(b, 16), lshift(c, 8), d)
  end
  for i = 16, 63 do
    local x, y = w[i - 15], w[i - 2]
    local s0 = bxor(ror(x, 7), ror(x, 18), rshift(x, 3))
    local s1 = bxor(ror(y, 17), ror(y, 19), rshift(y, 10))
    w[i] = tobit(w[i - 16] + s0 + w[i - 7] + s1)
  end
  local a, b, c, d, e, f, g, h = H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8]
  for i = 0, 63 do
    local S1 = bxor(ror(e, 6), ror(e, 11), ror(e, 25))
    local ch = bxor(band(e, f), band(bnot(e), g))
    local t1 = h + S1 + ch + K[i + 1] + w[i]
    local S0 = bxor(ror(a, 2), ror(a, 13), ror(a, 22))
    local maj = bxor(band(a, b), band(a, c), band(b, c))
    h, g, f, e, d, c, b, a = g, f, e, tobit(d + t1), c, b, a, tobit(t1 + S0 + maj)
  end
  H[1], H[2], H[3], H[4] = tobit(H[1] + a), tobit(H[2] + b), tobit(H[3] + c), tobit(H[4] + d)
  H[5], H[6], H[7], H[8] = tobit(H[5] + e), tobit(H[6] + f), tobit(H[7] + g), tobit(H[8] + h)
end

local M = {}

-- An incremental digester: update(chunk) any number of times, then finish() -> hex.
function M.new()
  local H = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 }
  for i = 1, 8 do
    H[i] = tobit(H[i])
  end
  local pending, length = "", 0
  local self = {}

  function self.update(chunk)
    length = length + #chunk
    local data = pending .. chunk
    local full = #data - #data % 64
    for offset = 0, full - 64, 64 do
      compress(H, data, offset)
    end
    pending = sub(data, full + 1)
  end

  function self.finish()
    local bits = length * 8
    local tail = pending .. "\128" .. rep("\0", (55 - #pending) % 64)
    local high, low = floor(bits / 2 ^ 32), bits % 2 ^ 32
    tail = tail .. char(floor(high / 2 ^ 24) % 256, floor(high / 2 ^ 16) % 256, floor(high / 2 ^ 8) % 256, high % 256,
      floor(low / 2 ^ 24) % 256, floor(low / 2 ^ 16) % 256, floor(low / 2 ^ 8) % 256, low % 256)
    for offset = 0, #tail - 64, 64 do
      compress(H, tail, offset)
    end
    local out = {}
    for i = 1, 8 do
      out[i] = tohex(H[i], 8)
    end
    return table.concat(out)
  end

  return self
end

function M.hex(text)
  local d = M.new()
  d.update(text)
  return d.finish()
end

return M
