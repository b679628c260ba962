-- The soak's mix for wrk, one connection per thread (wrk -t N -c N), so that
-- each response answers the thread's last request: the list page, the rows
-- as XML, the vehicles page and, one request in five, the form post that
-- adds a row named after the thread and a counter (prefixed with
-- SOAK_PREFIX, default "soak"). A post answered with the
-- redirect back to the list is confirmed; done() writes the confirmed names
-- to the file named by SOAK_CONFIRMED and the errors to stdout.
local threads = {}
local counter = 1

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local pages = { "/List", "/Rows", "/Vehicles", "/List" }
local prefix = os.getenv("SOAK_PREFIX") or "soak"
local n = 0
local last = nil
confirmed = {}
errors = 0
statuses = {}

function init(args)
  confirmed = {}
end

function request()
  n = n + 1
  if n % 5 == 0 then
    last = string.format("%s-%d-%d", prefix, id, n)
    local body = "NAME=" .. last .. "&NOTE=soak+note+%C3%A9"
    return wrk.format("POST", "/Add", { ["Content-Type"] = "application/x-www-form-urlencoded" }, body)
  end
  last = nil
  return wrk.format("GET", pages[(n % 4) + 1])
end

function response(status, headers, body)
  if last then
    if status == 302 then
      table.insert(confirmed, last)
    else
      errors = errors + 1
      statuses[status] = (statuses[status] or 0) + 1
    end
  elseif status ~= 200 then
    errors = errors + 1
    statuses[status] = (statuses[status] or 0) + 1
  end
  last = nil
end

function done(summary, latency, requests)
  local out = io.open(os.getenv("SOAK_CONFIRMED"), "w")
  local total, wrong = 0, 0
  local seen = {}
  for _, thread in ipairs(threads) do
    local names = thread:get("confirmed")
    for _, name in ipairs(names) do
      out:write(name, "\n")
      total = total + 1
    end
    wrong = wrong + thread:get("errors")
    for status, count in pairs(thread:get("statuses")) do seen[status] = (seen[status] or 0) + count end
  end
  out:close()
  io.write(string.format("soak: confirmed posts %d, wrong statuses %d\n", total, wrong))
  for status, count in pairs(seen) do io.write(string.format("soak: status %d: %d\n", status, count)) end
end
