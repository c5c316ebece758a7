/*
 * Reduces samples to percentiles and prints rows in fixed columns under a header.
 */
#include <algorithm>
#include <cstdio>

#include "Figures.h"

namespace bench_mosquitto {
namespace {

std::string Ratio(double a, double b) {
  // An unmeasured side holds 0 and shows as a dash.
  if (a <= 0 || b <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

}  // namespace

std::vector<Row> rows;

Percentiles Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // Of 7 sorted samples, 0.5 gives index 3 and 0.9 gives index 6; the clamp keeps the index inside
  // the vector.
  auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
  return {at(0.5), at(0.9)};
}

void Print(const Row& r, const char* unit) {
  std::printf("%-40s %9.1f %9.1f | %9.1f %9.1f | %9.1f %9.1f | %6s %6s | %6s %6s   (%s)\n", r.figure.c_str(), r.ours.p50,
              r.ours.p90, r.mosquitto.p50, r.mosquitto.p90, r.floor.p50, r.floor.p90, Ratio(r.ours.p50, r.mosquitto.p50).c_str(),
              Ratio(r.ours.p90, r.mosquitto.p90).c_str(), Ratio(r.ours.p50, r.floor.p50).c_str(),
              Ratio(r.ours.p90, r.floor.p90).c_str(), unit);
  std::fflush(stdout);
}

void Header(const char* title) {
  // The widths match those in Print, two ratios of 6 and a space making 13; change both together.
  std::printf("\n%s (load %.2f)\n%-40s %9s %9s | %9s %9s | %9s %9s | %13s | %13s\n", title, LoadAverage(), "figure",
              "ours p50", "p90", "mosq p50", "p90", "floor p50", "p90", "ours/mosq", "ours/floor");
}

}  // namespace bench_mosquitto
