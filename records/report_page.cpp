// The report as one self-contained page: the figures, three charts drawn as
// inline SVG by this program, and the redo list. No script, no font, no
// request: it opens the same on an offline factory PC. Every figure carries
// its exact value in data-* attributes, which the browser test compares with
// the --json summary.
#include <algorithm>
#include <cstdio>

#include "records/report_formats.h"

namespace {

// Indexed by Outcome: the bars and the legend both take their colour from here, so the order must
// follow the enum.
const char* const kColours[kOutcomes] = {"#2e7d32", "#1565c0", "#f9a825", "#c62828"};
constexpr size_t kRedoRowsShown = 5000;   // a page stays openable; --json has them all
constexpr size_t kAdaptersShown = 40;     // the worst ones

// Makes text fit for element content and for attributes in double quotes. The single quote is left
// as it is, so an attribute that holds escaped text must be written with double quotes.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

std::string Num(uint64_t n) { return std::to_string(n); }

// `value` is the exact figure for data-value, `shown` the rounded one for the eye. Neither is
// escaped here, so callers must pass text without markup.
std::string Figure(const char* key, const std::string& value, const std::string& shown, const char* label) {
  return "<div class=\"fig\"><div class=\"v\" data-figure=\"" + std::string(key) + "\" data-value=\"" + value +
         "\">" + shown + "</div><div class=\"l\">" + label + "</div></div>\n";
}

// `hour` counts hours since 1970. The label is cut out of the fixed timestamp layout:
// 2024-03-05T14:00:00.000Z gives "03-05 14h" for hourly bars and "2024-03-05" once a bar spans
// whole days.
std::string HourLabel(int64_t hour, int64_t width) {
  const std::string t = FormatUtcMillis(hour * 3600000);
  return width >= 24 ? t.substr(0, 10) : t.substr(5, 5) + " " + t.substr(11, 2) + "h";
}

// Devices per hour (or per day over a long span), stacked by outcome.
std::string PerHourChart(const ProductionSummary& s) {
  // The first and last key are read next, which needs at least one entry.
  if (s.perHour.empty()) return "<p class=\"empty\">No records.</p>\n";
  const int64_t first = s.perHour.begin()->first, last = s.perHour.rbegin()->first;
  // Hours per bar: one up to two weeks, then whole days, at most 400 bars
  // however far apart the records are.
  const int64_t span = last - first + 1;
  // The division rounds up to whole days per 9600 hours of span: 336 hours keep hourly bars, 337
  // give 24 hours per bar, 9601 give 48.
  const int64_t width = span <= 24 * 14 ? 1 : 24 * ((span + 24 * 400 - 1) / (24 * 400));
  // Bars sit on multiples of the width, not on the first record, so a day bar starts at midnight
  // UTC. With hours 30 to 400 and width 24, firstBar is 1 and there are 16 bars.
  const int64_t firstBar = first / width, bars = last / width - firstBar + 1;
  // Every bar gets a stack of zeros first, so hours without records keep their place on the time
  // axis.
  std::vector<std::vector<uint64_t>> stacks(static_cast<size_t>(bars), std::vector<uint64_t>(kOutcomes, 0));
  for (const auto& [hour, counts] : s.perHour)
    for (int o = 0; o < kOutcomes; ++o) stacks[static_cast<size_t>(hour / width - firstBar)][o] += counts[o];
  // Starts at 1 because the bar heights are divided by it.
  uint64_t top = 1;
  for (const auto& st : stacks) {
    uint64_t sum = 0;
    for (uint64_t v : st) sum += v;
    top = std::max(top, sum);
  }
  // W and H repeat the numbers in the viewBox below and must change with them. The plot area is
  // 700 by 170, with 10 units free at the top and at the right.
  const double W = 760, H = 220, left = 50, bottom = 40, plotW = W - left - 10, plotH = H - bottom - 10;
  const double barW = plotW / static_cast<double>(bars);
  std::string svg = "<svg class=\"chart\" data-chart=\"per-hour\" viewBox=\"0 0 760 220\" role=\"img\">\n";
  svg += Format("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" class=\"axis\"/>\n", left, 10 + plotH, W - 10, 10 + plotH);
  svg += "<text x=\"44\" y=\"18\" class=\"tick\" text-anchor=\"end\">" + Num(top) + "</text>\n";
  svg += Format("<text x=\"44\" y=\"%.0f\" class=\"tick\" text-anchor=\"end\">0</text>\n", 10 + plotH);
  // Keeps the labels from running into each other: 336 bars are labelled every 42nd, fewer than 16
  // bars each get one.
  const int64_t labelEvery = std::max<int64_t>(1, bars / 8);
  for (int64_t b = 0; b < bars; ++b) {
    // SVG's y grows downwards, so a stack starts on the axis and each outcome lifts y by its own
    // height before it is drawn.
    double y = 10 + plotH;
    const double x = left + static_cast<double>(b) * barW;
    std::string tip = HourLabel((firstBar + b) * width, width) + ":";
    for (int o = 0; o < kOutcomes; ++o) {
      // Appended piece by piece: GCC 12 warns wrongly on "literal" + std::string&&.
      tip += ' ';
      tip += Num(stacks[static_cast<size_t>(b)][o]);
      tip += ' ';
      tip += OutcomeName(static_cast<Outcome>(o));
    }
    for (int o = 0; o < kOutcomes; ++o) {
      const uint64_t v = stacks[static_cast<size_t>(b)][o];
      // An outcome without devices draws nothing, but the tip built above still lists its zero.
      if (v == 0) continue;
      // The tallest stack fills the plot: with top 20, a count of 5 is 170 * 5 / 20 = 42.5 units
      // high.
      const double h = plotH * static_cast<double>(v) / static_cast<double>(top);
      y -= h;
      svg += Format("<rect class=\"bar\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"", x + barW * 0.1, y,
                    std::max(barW * 0.8, 0.5), h);
      svg += " fill=\"" + std::string(kColours[o]) + "\" data-count=\"" + Num(v) + "\"><title>" + Escape(tip) +
             "</title></rect>\n";
    }
    if (b % labelEvery == 0)
      svg += Format("<text x=\"%.1f\" y=\"%.0f\" class=\"tick\" text-anchor=\"middle\">", x + barW / 2, H - 22) +
             HourLabel((firstBar + b) * width, width) + "</text>\n";
  }
  svg += Format("<text x=\"%.0f\" y=\"%.0f\" class=\"tick\" text-anchor=\"middle\">", left + plotW / 2, H - 4) +
         (width == 1 ? std::string("devices per hour (UTC)")
                     : width == 24 ? std::string("devices per day (UTC)")
                                   : "devices per " + std::to_string(width / 24) + " days (UTC)") +
         "</text>\n";
  return svg + "</svg>\n";
}

// One bar per bin of binMs milliseconds, counted from zero: with binMs 500, bin 3 covers 1.5 to 2
// s. The layout numbers are those of the per-hour chart.
std::string HistogramChart(const ProductionSummary& s) {
  if (s.histogram.empty()) return "<p class=\"empty\">No cycle times.</p>\n";
  uint64_t top = 1;
  for (uint64_t v : s.histogram) top = std::max(top, v);
  const double W = 760, H = 220, left = 50, bottom = 40, plotW = W - left - 10, plotH = H - bottom - 10;
  const double barW = plotW / static_cast<double>(s.histogram.size());
  std::string svg = "<svg class=\"chart\" data-chart=\"cycle-time\" viewBox=\"0 0 760 220\" role=\"img\">\n";
  svg += Format("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" class=\"axis\"/>\n", left, 10 + plotH, W - 10, 10 + plotH);
  svg += "<text x=\"44\" y=\"18\" class=\"tick\" text-anchor=\"end\">" + Num(top) + "</text>\n";
  const size_t labelEvery = std::max<size_t>(1, s.histogram.size() / 8);
  for (size_t b = 0; b < s.histogram.size(); ++b) {
    const double x = left + static_cast<double>(b) * barW;
    const double from = static_cast<double>(s.binMs) * static_cast<double>(b) / 1000.0;
    const double to = from + static_cast<double>(s.binMs) / 1000.0;
    // An empty bin draws no bar but keeps its slot, so the time axis stays linear.
    if (s.histogram[b] > 0) {
      const double h = plotH * static_cast<double>(s.histogram[b]) / static_cast<double>(top);
      svg += Format("<rect class=\"bar\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"#455a64\"",
                    x + barW * 0.05, 10 + plotH - h, std::max(barW * 0.9, 0.5), h);
      svg += " data-count=\"" + Num(s.histogram[b]) + "\"><title>" + Format("%g to %g s: ", from, to) +
             Num(s.histogram[b]) + " cycle(s)</title></rect>\n";
    }
    // The label stands at the bar's left edge, not its middle, because it names the time where the
    // bin begins.
    if (b % labelEvery == 0)
      svg += Format("<text x=\"%.1f\" y=\"%.0f\" class=\"tick\" text-anchor=\"middle\">%g</text>\n", x, H - 22, from);
  }
  svg += Format("<text x=\"%.0f\" y=\"%.0f\" class=\"tick\" text-anchor=\"middle\">cycle time (s)</text>\n",
                left + plotW / 2, H - 4);
  return svg + "</svg>\n";
}

std::string AdapterChart(const ProductionSummary& s) {
  if (s.adapters.empty()) return "<p class=\"empty\">No adapters.</p>\n";
  // Copied out of the summary because the chart needs the order of the failure rate, not that of
  // the names.
  std::vector<std::pair<std::string, Station>> list(s.adapters.begin(), s.adapters.end());
  // Expects at least one record per adapter, as the count is the divisor.
  auto rate = [](const Station& st) { return static_cast<double>(st.failed) / static_cast<double>(st.records); };
  // Stable, so adapters with equal rates keep the summary's order and the same summary gives the
  // same page.
  std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) { return rate(a.second) > rate(b.second); });
  // Cut only after sorting, so it is the lowest rates that drop out.
  if (list.size() > kAdaptersShown) list.resize(kAdaptersShown);
  const double rowH = 22, left = 130, plotW = 480;
  // The height follows the rows, 22 units each plus 30 for the caption: 40 adapters make 910.
  const double H = rowH * static_cast<double>(list.size()) + 30;
  std::string svg = Format("<svg class=\"chart\" data-chart=\"adapters\" viewBox=\"0 0 760 %.0f\" role=\"img\">\n", H);
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& [name, st] = list[i];
    const double y = 6 + rowH * static_cast<double>(i);
    const double r = rate(st);
    // Only the visible label says "(unknown)"; data-adapter below keeps the empty name as it is in
    // the summary.
    svg += Format("<text x=\"%.0f\" y=\"%.1f\" class=\"tick\" text-anchor=\"end\">", left - 6, y + 14) +
           Escape(name.empty() ? "(unknown)" : name) + "</text>\n";
    svg += Format("<rect class=\"track\" x=\"%.0f\" y=\"%.1f\" width=\"%.0f\" height=\"16\"/>\n", left, y, plotW);
    // The bar covers the failed share of the 480 wide track: 3 of 12 cycles give 120. An adapter
    // without failures still gets a bar 1 unit wide, which carries its data attributes and tip.
    svg += Format("<rect class=\"bar\" x=\"%.0f\" y=\"%.1f\" width=\"%.2f\" height=\"16\" fill=\"#c62828\"", left, y,
                  std::max(plotW * r, 1.0));
    svg += " data-adapter=\"" + Escape(name) + "\" data-records=\"" + Num(st.records) + "\" data-failed=\"" +
           Num(st.failed) + "\"><title>" + Escape(name) + "</title></rect>\n";
    svg += Format("<text x=\"%.0f\" y=\"%.1f\" class=\"tick\">%.1f %%", left + plotW + 8, y + 14, r * 100) + " (" +
           Num(st.failed) + " of " + Num(st.records) + ")</text>\n";
  }
  svg += Format("<text x=\"%.0f\" y=\"%.0f\" class=\"tick\" text-anchor=\"middle\">failed cycles per adapter</text>\n",
                left + plotW / 2, H - 4);
  return svg + "</svg>\n";
}

}  // namespace

// Appends the page from top to bottom into one string. Text that comes from records or from the
// caller goes through Escape; numbers and fixed words go in directly. The class names in the style
// block are those the chart functions write, so both must change together.
std::string SummaryPage(const ProductionSummary& s, const std::string& generatedAt) {
  std::string p =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>LORMIX production report</title>\n"
      "<style>\n"
      "body{font-family:sans-serif;margin:24px;color:#222;max-width:900px}\n"
      "h1{font-size:22px}h2{font-size:17px;margin-top:28px}\n"
      ".figs{display:flex;flex-wrap:wrap;gap:10px}\n"
      ".fig{border:1px solid #ccc;border-radius:4px;padding:8px 12px;min-width:100px}\n"
      ".fig .v{font-size:22px;font-weight:bold}.fig .l{font-size:12px;color:#555}\n"
      ".chart{width:760px;display:block}.tick{font-size:11px;fill:#444}.axis{stroke:#888}.track{fill:#eee}\n"
      ".legend span{display:inline-block;width:12px;height:12px;margin:0 4px 0 12px;vertical-align:middle}\n"
      "table{border-collapse:collapse;font-size:13px}td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}\n"
      ".redo td:not(:last-child){white-space:nowrap}\n"
      ".note{font-size:12px;color:#555}\n"
      "</style></head><body>\n"
      "<h1>LORMIX production report</h1>\n";
  p += "<p class=\"note\">Made " + Escape(generatedAt) + " from " + Num(s.records) + " record(s) in " + Num(s.files) +
       " file(s)";
  const uint64_t skipped = s.tornTails + s.unknownVersion + s.badLines;
  if (skipped > 0) p += "; " + Num(skipped) + " line(s) skipped";
  p += ". Times are UTC.</p>\n<div class=\"figs\">\n";
  p += Figure("records", Num(s.records), Num(s.records), "records");
  p += Figure("units.seen", Num(s.units), Num(s.units), "units seen");
  // In the order of Outcome, as the loop below pairs keys[o] with unitsBy[o] and the outcome's
  // name.
  const char* keys[kOutcomes] = {"units.committed", "units.up_to_date", "units.no_image", "units.failed"};
  for (int o = 0; o < kOutcomes; ++o)
    p += Figure(keys[o], Num(s.unitsBy[o]), Num(s.unitsBy[o]), OutcomeName(static_cast<Outcome>(o)));
  // A negative yield means there is none: "null" as the value and a dash on the page, while 0 is a
  // real yield of 0.0 %. %.17g writes enough digits to read the same double back, so 0.9375 stays
  // exact while the page shows 93.8 %.
  p += s.firstPassYield >= 0 ? Figure("first_pass_yield", Format("%.17g", s.firstPassYield),
                                      Format("%.1f %%", s.firstPassYield * 100), "first-pass yield")
                             : Figure("first_pass_yield", "null", "-", "first-pass yield");
  p += s.verifiedYield >= 0 ? Figure("verified_yield", Format("%.17g", s.verifiedYield),
                                     Format("%.1f %%", s.verifiedYield * 100), "verified yield")
                            : Figure("verified_yield", "null", "-", "verified yield");
  p += Figure("committed_not_verified", Num(s.committedNotVerified), Num(s.committedNotVerified),
              "committed, not verified");
  // Times follow the same rule: negative means none. The exact milliseconds go into the attribute
  // and seconds onto the page, so 12345 is shown as 12.3 s.
  p += s.medianMs >= 0 ? Figure("cycle_time_ms.median", std::to_string(s.medianMs),
                                Format("%.1f s", static_cast<double>(s.medianMs) / 1000), "median cycle")
                       : Figure("cycle_time_ms.median", "null", "-", "median cycle");
  p += s.p95Ms >= 0 ? Figure("cycle_time_ms.p95", std::to_string(s.p95Ms),
                             Format("%.1f s", static_cast<double>(s.p95Ms) / 1000), "95th percentile")
                    : Figure("cycle_time_ms.p95", "null", "-", "95th percentile");
  // Counts the whole redo list, also when the table below shows only its first rows.
  p += Figure("redo", Num(s.redo.size()), Num(s.redo.size()), "to redo");
  p += "</div>\n";

  p += "<h2>Devices by outcome</h2>\n<div class=\"legend\">";
  for (int o = 0; o < kOutcomes; ++o)
    p += "<span style=\"background:" + std::string(kColours[o]) + "\"></span>" + OutcomeName(static_cast<Outcome>(o));
  p += "</div>\n" + PerHourChart(s);
  p += "<h2>Cycle time</h2>\n" + HistogramChart(s);
  p += "<h2>Failure rate per adapter</h2>\n" + AdapterChart(s);

  p += "<h2>Failed cycles by result</h2>\n";
  if (s.failures.empty()) p += "<p>None.</p>\n";
  else {
    p += "<table><tr><th>result</th><th>cycles</th><th>meaning</th></tr>\n";
    for (const ResultCount& f : s.failures)
      p += "<tr data-result=\"" + std::to_string(f.result) + "\" data-count=\"" + Num(f.count) + "\"><td>" +
           std::to_string(f.result) + "</td><td>" + Num(f.count) + "</td><td>" + Escape(f.text) + "</td></tr>\n";
    p += "</table>\n";
  }

  p += "<h2>Redo list</h2>\n<p class=\"note\">Units whose last record is neither a success nor up to date: back on the bench before shipping.</p>\n";
  if (s.redo.empty()) p += "<p>None.</p>\n";
  else {
    p += "<table class=\"redo\"><tr><th>unit</th><th>state</th><th>last seen (UTC)</th><th>host</th><th>adapter</th><th>result</th></tr>\n";
    // Stops at the row limit, in the summary's order; the note after the table tells how many were
    // left out.
    for (size_t i = 0; i < s.redo.size() && i < kRedoRowsShown; ++i) {
      const RedoUnit& r = s.redo[i];
      char unit[32];
      // Five digits are the least width, so ID numbers 12 and 345 show as 00012:00345 while
      // data-unit holds 12:345. Larger numbers print in full, and two of ten digits still fit the
      // buffer.
      std::snprintf(unit, sizeof unit, "%05u:%05u", r.idA, r.idB);
      p += "<tr data-unit=\"" + std::to_string(r.idA) + ":" + std::to_string(r.idB) + "\"><td>" + unit + "</td><td>" +
           Escape(r.state) + "</td><td>" + Escape(r.lastSeen) + "</td><td>" + Escape(r.host) + "</td><td>" +
           Escape(r.adapter) + "</td><td>" + std::to_string(r.result) + " " + Escape(r.resultText) + "</td></tr>\n";
    }
    p += "</table>\n";
    // With 5200 units the table ends at 5000 and the note says "200 more".
    if (s.redo.size() > kRedoRowsShown)
      p += "<p class=\"note\">" + Num(s.redo.size() - kRedoRowsShown) + " more: see lormix report --json.</p>\n";
  }
  return p + "</body></html>\n";
}
