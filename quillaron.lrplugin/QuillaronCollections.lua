--[[
What a published collection or set stands for on the service.
]]

local M = {}

local function emptyWalk()
  return nil
end

-- Lightroom's observable tables (property tables, collection settings) give nothing to
-- the built-in pairs; they carry a pairs method of their own.
function M.iterate(t)
  local kind = type(t)
  if kind ~= "table" and kind ~= "userdata" then
    return emptyWalk
  end
  local ok, walker = pcall(function() return t.pairs end)
  if ok and type(walker) == "function" then
    return walker(t)
  end
  if kind == "table" then
    return pairs(t)
  end
  return emptyWalk
end

return M
