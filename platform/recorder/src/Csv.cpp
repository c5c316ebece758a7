/*
 * Streams a recorded session to a file descriptor as CSV. One query brings the different kinds of
 * event into rows of the same thirteen columns, in the order of seq; WriteCsv makes a line of
 * each, CsvField quotes what needs it, and Output gathers the lines into larger writes. The
 * query's columns, kCsvHeader and the column numbers in the loop describe the same layout and have
 * to change together.
 */
#include "Csv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace orvex::recorder::detail {
namespace {

// "2025-05-01T10:15:02.123Z"
std::string UtcTime(int64_t wallUs) {
  // Whole seconds go through the calendar and the milliseconds are added by hand, as strftime has
  // no field for them: 1'500'000 µs gives "1970-01-01T00:00:01.500Z".
  const std::time_t seconds = static_cast<std::time_t>(wallUs / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>((wallUs / 1000) % 1000));
  return text;
}

// Collects text and writes it once 64 KiB have gathered. Destroying it writes nothing, so the user
// must end with Flush or lose the tail. The descriptor is borrowed and stays open.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void Add(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= 1 << 16) Flush();
  }
  void Flush() {
    for (std::size_t at = 0; at < buffer_.size();) {
      // write may take only part of what it is given, so the loop goes on from where it stopped.
      // An interrupted call is simply repeated.
      const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("cannot write the CSV file: ") + std::strerror(errno));
      at += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace

// A formula is quoted as well as prefixed: =1+1 comes out as "'=1+1". A quote inside a field is
// doubled, so a"b becomes "a""b".
std::string CsvField(std::string_view field, bool text) {
  const bool formula = text && !field.empty() && std::strchr("=+-@\t\r", field[0]) != nullptr;
  const bool quote = formula || field.find_first_of(",\"\r\n") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  if (formula) out += '\'';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

void WriteCsv(Database& db, int fd) {
  // Every table's rows in the session's one order; columns that a kind lacks are empty.
  Statement rows = db.Prepare(R"sql(
    SELECT seq, wall_us, mono_us, 'write', name, type, value, writer, writer_name, peer, role, address, NULL FROM changes
    UNION ALL SELECT seq, wall_us, mono_us, 'log', NULL, NULL, text, NULL, NULL, NULL, NULL, NULL, NULL FROM log
    UNION ALL SELECT seq, wall_us, mono_us, 'peer', event, NULL, NULL, NULL, NULL, peer, role, address, detail FROM peer_events
    UNION ALL SELECT seq, wall_us, mono_us, 'driver_station', NULL, NULL,
      json_object('mode', mode, 'enabled', json(CASE WHEN enabled THEN 'true' ELSE 'false' END),
                  'estop', json(CASE WHEN estop THEN 'true' ELSE 'false' END), 'station', station,
                  'match_time', match_time, 'ds_attached', json(CASE WHEN ds_attached THEN 'true' ELSE 'false' END),
                  'fms_attached', json(CASE WHEN fms_attached THEN 'true' ELSE 'false' END)),
      NULL, NULL, NULL, NULL, NULL, (SELECT extra FROM driver_station d WHERE d.seq = robot.seq) FROM robot
    UNION ALL SELECT seq, wall_us, mono_us, 'gap', NULL, NULL, events, NULL, NULL, NULL, NULL, NULL, reason FROM gaps
    ORDER BY seq)sql");
  Output out(fd);
  out.Add(kCsvHeader);
  std::string line;
  while (rows.Step()) {
    line.clear();
    line += std::to_string(rows.Int(0));
    line += ',';
    line += UtcTime(rows.Int(1));
    line += ',';
    char ms[32];
    // Microseconds as milliseconds with nothing lost: 1234567 becomes 1234.567.
    std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(rows.Int(2)) / 1000.0);
    line += ms;
    for (int column = 3; column <= 12; ++column) {
      line += ',';
      // The kind, the type, the writer and the numbers are ours, and a write's value is JSON (a string
      // in quotes); names, log lines, roles and details may come from a peer.
      const bool text = column == 4 || column == 8 || column == 10 || column == 11 || column == 12 ||
                        (column == 6 && rows.Text(3) == "log");
      // A NULL adds nothing after its comma, so the columns after it keep their places.
      if (!rows.IsNull(column)) line += CsvField(rows.Text(column), text);
    }
    line += "\r\n";
    out.Add(line);
  }
  // Writes what is left below the 64 KiB mark; a short session is written only here.
  out.Flush();
}

}  // namespace orvex::recorder::detail
