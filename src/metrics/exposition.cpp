#include "metrics/exposition.h"

#include <array>
#include <charconv>
#include <initializer_list>
#include <map>
#include <string_view>

namespace metrics {

namespace {

// A sample value as Prometheus reads it; integers stay exact.
std::string value(double number) {
  std::array<char, 32> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  return error == std::errc() ? std::string(buffer.data(), end) : "NaN";
}

std::string value(std::uint64_t number) {
  return std::to_string(number);
}

// A label value with backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

double epochSeconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, const std::string& number) {
  out.append(name).append(" ").append(number).append("\n");
}

// A counter family with one label: the `usual` values first (0 when not counted yet), then any
// other the counts hold.
void labelled(std::string& out, std::string_view name, std::string_view help,
              std::string_view label, std::initializer_list<std::string_view> usual,
              const std::map<std::string, std::uint64_t>& counts) {
  family(out, name, "counter", help);
  std::map<std::string, std::uint64_t> all;
  for (const std::string_view each : usual) {
    all.emplace(each, 0);
  }
  for (const auto& [each, count] : counts) {
    all[each] = count;
  }
  for (const auto& [each, count] : all) {
    out.append(name).append("{").append(label).append("=\"").append(labelValue(each));
    out.append("\"} ").append(value(count)).append("\n");
  }
}

}  // namespace

std::string prometheusText(const Snapshot& counts, const ProcessFigures& process) {
  std::string out;
  family(out, "sealrelay_objects_moved_total", "counter",
         "Objects whose ciphertext is on the target store and that were removed locally.");
  sample(out, "sealrelay_objects_moved_total", value(counts.objectsMoved));
  family(out, "sealrelay_uploaded_bytes_total", "counter",
         "Bytes of ciphertext uploaded to the target store.");
  sample(out, "sealrelay_uploaded_bytes_total", value(counts.bytesUploaded));
  labelled(out, "sealrelay_upload_failures_total",
           "Objects not moved because of a failure, by kind: upload (the target failed the "
           "upload), object (reading or removing the local object), bucket (testing or creating "
           "the target bucket), service (gpg or the scratch file).",
           "kind", {"upload", "object", "bucket", "service"}, counts.failures);
  labelled(out, "sealrelay_objects_skipped_total",
           "Objects handled and left as they are, by reason: already_encrypted, gone (no longer "
           "on the local store), kept (changed meanwhile or read short).",
           "reason", {"already_encrypted", "gone", "kept"}, counts.skipped);
  labelled(out, "sealrelay_retries_total", "Requests tried again, by store.", "store",
           {"local", "target"}, counts.retries);
  labelled(out, "sealrelay_sweeps_total",
           "Sweeps of the local store that ended, by outcome: finished (every bucket was "
           "listed or its listing failed), or failed (the list of buckets failed).",
           "outcome", {"finished", "failed"}, counts.sweeps);
  family(out, "sealrelay_objects_in_flight", "gauge", "Objects in hand now.");
  sample(out, "sealrelay_objects_in_flight", value(std::uint64_t{counts.inFlight.size()}));
  std::uint64_t read = 0;
  std::uint64_t sizes = 0;
  for (const ObjectInHand& object : counts.inFlight) {
    read += object.read;
    sizes += object.size.value_or(0);
  }
  family(out, "sealrelay_in_flight_read_bytes", "gauge",
         "Bytes of the objects in hand read from the local store so far.");
  sample(out, "sealrelay_in_flight_read_bytes", value(read));
  family(out, "sealrelay_in_flight_size_bytes", "gauge",
         "Sizes of the objects in hand, as their events or HEADs gave them.");
  sample(out, "sealrelay_in_flight_size_bytes", value(sizes));
  family(out, "sealrelay_last_move_timestamp_seconds", "gauge",
         "When the last object was moved, in seconds since the epoch; 0 before the first.");
  sample(out, "sealrelay_last_move_timestamp_seconds",
         value(counts.lastMove ? epochSeconds(*counts.lastMove) : 0));
  family(out, "sealrelay_subscription_up", "gauge",
         "1 while the local store reports new objects to the service, else 0.");
  sample(out, "sealrelay_subscription_up", value(std::uint64_t{counts.listening ? 1U : 0U}));
  if (counts.keyExpiry) {
    family(out, "sealrelay_recipient_key_expiry_timestamp_seconds", "gauge",
           "When the recipient key stops being able to encrypt, in seconds since the epoch; no "
           "sample for a key that does not expire.");
    sample(out, "sealrelay_recipient_key_expiry_timestamp_seconds",
           value(epochSeconds(*counts.keyExpiry)));
  }

  if (process.cpuSeconds) {
    family(out, "process_cpu_seconds_total", "counter", "User and system CPU time in seconds.");
    sample(out, "process_cpu_seconds_total", value(*process.cpuSeconds));
  }
  if (process.residentBytes) {
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes", value(*process.residentBytes));
  }
  if (process.openFds) {
    family(out, "process_open_fds", "gauge", "Open file descriptors.");
    sample(out, "process_open_fds", value(*process.openFds));
  }
  if (process.startTimeSeconds) {
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process in seconds since the epoch.");
    sample(out, "process_start_time_seconds", value(*process.startTimeSeconds));
  }
  return out;
}

}  // namespace metrics
