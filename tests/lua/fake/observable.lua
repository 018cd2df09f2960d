--[[
Lightroom's observable tables (property tables, export and publish settings,
collection settings, preferences): the values live behind the table, so the built-in
pairs gives nothing; the table carries pairs, addObserver and removeObserver methods.
]]

local M = {}

local METHODS = {}

local stores = setmetatable({}, { __mode = "k" })

function METHODS:pairs()
  return next, stores[self].values, nil
end

function METHODS:addObserver(key, fn)
  local observers = stores[self].observers
  observers[key] = observers[key] or {}
  table.insert(observers[key], fn)
end

function METHODS:removeObserver(key, fn)
  local list = stores[self].observers[key] or {}
  for i = #list, 1, -1 do
    if list[i] == fn then
      table.remove(list, i)
    end
  end
end

-- initial: the starting values (copied); onSet(key, value): called on every assignment.
function M.new(initial, onSet)
  local store = { values = {}, observers = {}, onSet = onSet }
  for k, v in pairs(initial or {}) do
    store.values[k] = v
  end
  local proxy = setmetatable({}, {
    __index = function(_, key)
      if METHODS[key] then
        return METHODS[key]
      end
      return store.values[key]
    end,
    __newindex = function(self, key, value)
      store.values[key] = value
      if store.onSet then
        store.onSet(key, value)
      end
      for _, fn in ipairs(store.observers[key] or {}) do
        fn(self, key, value)
      end
    end,
  })
  stores[proxy] = store
  return proxy
end

function M.isObservable(t)
  return stores[t] ~= nil
end

-- A plain copy of the values, for assertions.
function M.values(t)
  local out = {}
  for k, v in pairs(stores[t].values) do
    out[k] = v
  end
  return out
end

return M
