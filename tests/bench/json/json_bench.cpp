// Reading and writing a DesktopState of about 10 KB and about 1 MB, with Boost.JSON's
// untyped parse of the same bytes as the anchor. Figures: bytes_per_second.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "api/model/records.hpp"

namespace {

using ovik::DesktopEntry;
using ovik::DesktopProject;
using ovik::DesktopSignal;
using ovik::DesktopState;

// Builds an entry whose fields vary with i, so the bodies hold both present and absent optional
// fields. For example, i = 0 gives id 100000, project 0, no description, no end time, is_running
// true and can_edit false. i = 1 gives id 100001, project 1, a description, an end time, not
// running and editable.
DesktopEntry entry(std::int64_t i) {
  DesktopEntry e;
  e.id = 100000 + i;
  e.project_id = i % 2000;
  e.project_name =
      "Projekt Nummer " + std::to_string(i % 2000) + " – Weiterentwicklung der Kundenplattform";
  e.project_color = "#3b82f6";
  e.client_name = "Kunde \"Müller & Söhne\" Handelsgesellschaft mbH, Niederlassung Süd";
  // Every third entry (i divisible by 3) has no description.
  if (i % 3 != 0) {
    e.description = "Besprechung\tund Nacharbeit zu Ticket #" + std::to_string(i) +
                    ": Abstimmung mit dem Team über die nächsten Schritte, Review der offenen "
                    "Punkte und Dokumentation der Ergebnisse im Wiki (\"Sprint 51\"); danach "
                    "Aufbereitung der Zahlen für den Monatsbericht und Rückmeldung an den Kunden";
  }
  e.started_at = "2026-12-13T08:15:00+01:00";
  // Every fifth entry stays running with no end time, matching is_running on the next line.
  if (i % 5 != 0) e.ended_at = "2026-12-13T09:45:30+01:00";
  e.is_running = i % 5 == 0;
  e.duration_seconds = 5400 + i;
  e.tags = {"meeting", "intern", "2026", "kunde-" + std::to_string(i % 20), "abrechenbar"};
  e.can_edit = i % 7 != 0;
  return e;
}

// Only the project, entry and signal counts vary. The 5 workspaces, the 20 clients and the running
// entry, which is always entry(0), are the same in every state.
DesktopState make_state(int projects, int entries, int signals) {
  DesktopState s;
  s.server_time = "2026-12-13T09:00:00Z";
  s.user = {42, "Ada Lovelace", "ada@example.org", "Europe/Berlin"};
  s.workspace = {1, "Büro Nord"};
  for (int i = 1; i <= 5; ++i) s.workspaces.push_back({i, "Arbeitsbereich " + std::to_string(i)});
  s.can_create_projects = true;
  for (int i = 0; i < 20; ++i) {
    // Odd-numbered clients carry a color and even ones leave it unset.
    s.clients.push_back({i, "Kunde " + std::to_string(i),
                         i % 2 ? std::optional<std::string>("#ef4444") : std::nullopt});
  }
  s.running = entry(0);
  s.today_total_seconds = 27000;
  for (int i = 0; i < entries; ++i) s.today_entries.push_back(entry(i));
  for (int i = 0; i < signals; ++i) {
    DesktopSignal g;
    g.signal_id = 9000 + i;
    g.source = "calendar";
    g.source_label = "Kalender";
    g.title = "Termin: Abstimmung Q" + std::to_string(i % 4 + 1);
    g.description =
        "Aus dem Kalender übernommen\n(automatisch erkannt): Teilnehmende aus "
        "Vertrieb, Entwicklung und Support; Ort: Besprechungsraum 3.14";
    g.started_at = "2026-12-13T10:00:00+01:00";
    g.ended_at = "2026-12-13T11:00:00+01:00";
    g.duration_seconds = 3600;
    // Only odd-numbered signals carry a suggested project.
    if (i % 2) {
      g.suggested_project_id = i;
      g.suggested_project_name = "Projekt Nummer " + std::to_string(i);
    }
    s.pending_signals.push_back(g);
  }
  for (int i = 0; i < projects; ++i) {
    DesktopProject p;
    p.id = i;
    p.name = "Projekt Nummer " + std::to_string(i) + " – Weiterentwicklung der Kundenplattform";
    // The code is left out when i is a multiple of 4, and client_id when i is a multiple of 3.
    if (i % 4) p.code = "PRJ-2026-KUNDENPLATTFORM-RELAUNCH-" + std::to_string(i);
    p.color = "#22c55e";
    if (i % 3) p.client_id = i % 20;
    p.client_name =
        "Kunde " + std::to_string(i % 20) +
        " – Müller & Söhne Handelsgesellschaft mbH, Niederlassung Süd, Abteilung Einkauf";
    p.is_billable = i % 2 == 0;
    s.projects.push_back(p);
  }
  return s;
}

// Both statics are built on the first call, whichever size is asked for, and reused after that, so
// building a state never falls inside a timed loop.
const std::string& body(bool large) {
  static const std::string small_body = ovik::json::to_compact(make_state(10, 10, 3));
  static const std::string large_body = ovik::json::to_compact(make_state(2000, 500, 100));
  return large ? large_body : small_body;
}

// The typed read is timed against ParseUntypedBoost on the same bytes. A failed read stops this
// benchmark with the reader's error instead of timing failures.
void ReadTyped(benchmark::State& st) {
  const std::string& b = body(st.range(0) != 0);
  for (auto _ : st) {
    auto s = ovik::read_desktop_state(b);
    if (!s) st.SkipWithError(s.error().c_str());
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
  st.counters["body_bytes"] = static_cast<double>(b.size());
}

// The untyped anchor builds Boost.JSON values and does no mapping onto DesktopState.
void ParseUntypedBoost(benchmark::State& st) {
  const std::string& b = body(st.range(0) != 0);
  for (auto _ : st) {
    auto v = boost::json::parse(b);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
  st.counters["body_bytes"] = static_cast<double>(b.size());
}

// The same output string is cleared and reused on every iteration, unlike WriteFresh, which makes
// a new string each time.
void WriteCompact(benchmark::State& st) {
  const std::string& b = body(st.range(0) != 0);
  // The state is read once, outside the timed loop. Bytes processed count the input body's size,
  // not what the writer produced.
  const DesktopState s = ovik::read_desktop_state(b).value();
  std::string out;
  for (auto _ : st) {
    out.clear();
    ovik::write_desktop_state(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
  st.counters["body_bytes"] = static_cast<double>(b.size());
}

// Times serialisation into a new string on every iteration. It sets no body_bytes counter.
void WriteFresh(benchmark::State& st) {
  const std::string& b = body(st.range(0) != 0);
  const DesktopState s = ovik::read_desktop_state(b).value();
  for (auto _ : st) {
    std::string out = ovik::json::to_compact(s);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
}

// 0: about 10 KB; 1: about 1 MB.
BENCHMARK(ReadTyped)->Arg(0)->Arg(1);
BENCHMARK(ParseUntypedBoost)->Arg(0)->Arg(1);
BENCHMARK(WriteCompact)->Arg(0)->Arg(1);
BENCHMARK(WriteFresh)->Arg(0)->Arg(1);

}  // namespace

// Supplies main, which runs every benchmark registered above with both arguments.
BENCHMARK_MAIN();
