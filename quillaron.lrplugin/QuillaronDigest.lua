--[[
SHA-256 and size of a rendered file. Neither raises: one unreadable file is
reported against its photo, and the publish goes on with the rest.
]]

local LrFileUtils = import "LrFileUtils"

local M = {}

-- Never the whole file at once: memory stays flat on a 50 MB file.
M.CHUNK_BYTES = 1048576

local function digestFile(file)
  -- Imported here so that a Lightroom without the namespace still loads the plug-in.
  local digester = import("LrDigest").SHA256.init()
  while true do
    local chunk, err = file:read(M.CHUNK_BYTES)
    if err then
      return nil, err
    end
    if not chunk then
      break
    end
    digester:update(chunk)
  end
  -- Taking the digest resets the digester: it is taken once.
  return digester:digest()
end

function M.ofFile(path)
  if type(path) ~= "string" or path == "" then
    return nil, "file path is empty"
  end
  if not LrFileUtils.exists(path) then
    return nil, "file does not exist"
  end
  local file, openError = io.open(path, "rb")
  if not file then
    return nil, openError or "cannot open file"
  end
  local ok, hex, readError = pcall(digestFile, file)
  file:close()
  if not ok then
    return nil, tostring(hex)
  end
  if not hex then
    return nil, readError or "cannot read file"
  end
  if type(hex) ~= "string" or #hex ~= 64 then
    return nil, "unexpected SHA-256 result"
  end
  return hex:lower()
end

-- Taken from the same file as the digest: the service refuses a transfer whose
-- length, type or digest differs from its declaration.
function M.sizeOfFile(path)
  local attributes = type(path) == "string" and path ~= "" and LrFileUtils.fileAttributes(path) or nil
  if type(attributes) ~= "table" then
    return nil, "cannot read file"
  end
  local size = attributes.fileSize
  if type(size) ~= "number" or not (size > 0) then
    return nil, "file is empty"
  end
  return math.floor(size)
end

return M
