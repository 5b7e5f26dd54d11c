-- wrk script of bench/ingest: every request is one record of its own, a node
-- and a timestamp no other request of the run has, so that every record the
-- store holds is one sample per field and a record stored twice shows.
--
-- Set by bench/ingest in the environment:
--   INGEST_MODE     "gateway": the agent's JSON with the node's bearer token;
--                   "store": the same record as one line of Influx line
--                   protocol, straight to the store's /write;
--                   "remote-write": the same record as a remote-write
--                   request (its six series, snappy framing of literals
--                   only: valid, not compressed), straight to the store
--   INGEST_PREFIX   node names are PREFIX-00000 ... (INGEST_NODES of them);
--                   a node's token is "bench-token-" .. its name
--   INGEST_THREADS  wrk's -t, so that the threads' records do not overlap
--   INGEST_SECONDS  how long records are sent; then each connection waits
--                   out wrk's -d, so that no record is in flight when wrk
--                   stops and every answer is counted
--   INGEST_OK       the status that means stored (200 or 204)
--   INGEST_TS       the first timestamp; a node's records follow it second
--                   by second
--   INGEST_LIMIT    (optional) records sent in all, over every thread;
--                   then each connection waits out wrk's -d
--   INGEST_RATE     (optional) records per second in all, spread evenly
--                   over time: a fleet's agents, each on its interval,
--                   rather than agents sending again as soon as answered
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
  int clock_gettime(int clock, bench_timespec* ts);
]]
local function monotonic()
  local t = ffi.new("bench_timespec")
  ffi.C.clock_gettime(1, t)
  return tonumber(t.tv_sec) + tonumber(t.tv_nsec) / 1e9
end

-- Remote write by hand: protobuf varints and length-delimited fields, a
-- double as its 8 bytes (little-endian, as on this machine).
local function varint(v)
  local out = {}
  while v >= 128 do
    out[#out + 1] = string.char(v % 128 + 128)
    v = math.floor(v / 128)
  end
  out[#out + 1] = string.char(v)
  return table.concat(out)
end
local function field(tag, bytes) return string.char(tag) .. varint(#bytes) .. bytes end
local double = ffi.new("double[1]")
local function series(key, node, value, ts_ms)
  double[0] = value
  local labels = field(0x0A, field(0x0A, "__name__") .. field(0x12, "harrowlark_" .. key)) ..
    field(0x0A, field(0x0A, "node") .. field(0x12, node))
  local sample = string.char(0x09) .. ffi.string(double, 8) .. string.char(0x10) .. varint(ts_ms)
  return field(0x0A, labels .. field(0x12, sample))
end
-- A snappy block of literals: the length, then chunks of at most 65536 bytes.
local function snappy_literals(raw)
  local out = { varint(#raw) }
  for i = 1, #raw, 65536 do
    local chunk = raw:sub(i, i + 65535)
    local n = #chunk - 1
    if n < 60 then
      out[#out + 1] = string.char(n * 4)
    elseif n < 256 then
      out[#out + 1] = string.char(60 * 4, n)
    else
      out[#out + 1] = string.char(61 * 4, n % 256, math.floor(n / 256))
    end
    out[#out + 1] = chunk
  end
  return table.concat(out)
end

local threads = {}
local count = 0
function setup(thread)
  thread:set("id", count)
  count = count + 1
  table.insert(threads, thread)
end

function init(args)
  mode = os.getenv("INGEST_MODE")
  prefix = os.getenv("INGEST_PREFIX")
  nodes = tonumber(os.getenv("INGEST_NODES"))
  nthreads = tonumber(os.getenv("INGEST_THREADS"))
  ok_status = tonumber(os.getenv("INGEST_OK"))
  ts0 = tonumber(os.getenv("INGEST_TS"))
  started = monotonic()
  stop_at = started + tonumber(os.getenv("INGEST_SECONDS"))
  limit = tonumber(os.getenv("INGEST_LIMIT") or "")
  rate = tonumber(os.getenv("INGEST_RATE") or "")
  -- Every request goes through delay() first (wrk marks each connection
  -- delayed from the start), so the slots taken there count and pace the
  -- requests exactly, however many connections wait at once.
  slot = 0
  path = wrk.path
  k = 0
  sent, answered, ok = 0, 0, 0
  refused = {}
end

function delay()
  local now = monotonic()
  if now >= stop_at then return 3600 * 1000 end
  local n = slot * nthreads + id
  if limit and n >= limit then return 3600 * 1000 end
  slot = slot + 1
  if not rate then return 0 end
  local due = started + n / rate
  return due > now and math.floor((due - now) * 1000) or 0
end

function request()
  local n = k * nthreads + id
  k = k + 1
  local node = string.format("%s-%05d", prefix, n % nodes)
  local ts = ts0 + math.floor(n / nodes)
  local cpu, ram, disk = (n % 10000) / 100, (n % 9000) / 100, (n % 8000) / 100
  local rx, tx = n * 1000, n * 10
  sent = sent + 1
  if mode == "gateway" then
    local body = string.format(
      '{"node":"%s","ts":%d,"cpu":%.2f,"ram":%.2f,"disk":%.2f,"net_rx_total":%d,"net_tx_total":%d}',
      node, ts, cpu, ram, disk, rx, tx)
    return wrk.format("POST", path, {
      ["Content-Type"] = "application/json",
      ["Authorization"] = "Bearer bench-token-" .. node,
    }, body)
  end
  if mode == "remote-write" then
    local ms = ts * 1000
    local function two(v) return tonumber(string.format("%.2f", v)) end
    local body = series("cpu", node, two(cpu), ms) .. series("ram", node, two(ram), ms) ..
      series("disk", node, two(disk), ms) .. series("net_rx_total", node, rx, ms) ..
      series("net_tx_total", node, tx, ms) .. series("seen", node, ts, ms)
    return wrk.format("POST", path, {
      ["Content-Encoding"] = "snappy",
      ["Content-Type"] = "application/x-protobuf",
      ["X-Prometheus-Remote-Write-Version"] = "0.1.0",
    }, snappy_literals(body))
  end
  local body = string.format(
    "harrowlark,node=%s cpu=%.2f,ram=%.2f,disk=%.2f,net_rx_total=%d,net_tx_total=%d,seen=%d %d",
    node, cpu, ram, disk, rx, tx, ts, ts)
  return wrk.format("POST", path, {}, body)
end

function response(status, headers, body)
  answered = answered + 1
  if status == ok_status then
    ok = ok + 1
  else
    refused[status] = (refused[status] or 0) + 1
    refused_text = ""
    for s, c in pairs(refused) do refused_text = refused_text .. s .. ":" .. c .. "," end
  end
end

function done(summary, latency, requests)
  -- wrk calls request() once more, on its first thread, to check the script
  -- before the run; that request is never sent.
  local s, a, o, r = -1, 0, 0, ""
  for _, t in ipairs(threads) do
    s = s + t:get("sent")
    a = a + t:get("answered")
    o = o + t:get("ok")
    r = r .. (t:get("refused_text") or "")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT sent=%d answered=%d ok=%d p50_ms=%.2f p99_ms=%.2f socket_errors=%d refused=%s\n",
    s, a, o, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect + e.read + e.write + e.timeout, r == "" and "-" or r))
end
