/*
 * Holds the release history as a compiled-in Markdown text and cuts the section of one version out
 * of such a document. changelog_section works on the document it is given, so it serves the
 * built-in text and a changelog from elsewhere alike. It walks the lines once, collects those
 * under the matching heading, joins them and trims the result.
 */
#include "k8s_app/changelog.hpp"

#include <vector>

namespace k8s_app {

namespace {

// Kept in the program rather than fetched: the release process copies each
// section into the release manifest's notes.
constexpr std::string_view kChangelog = R"md(# Changelog

Hier steht, was sich von Version zu Version geändert hat, die neueste Version zuerst.
Jede Version bekommt einen Abschnitt mit der Überschrift „## Version — Datum“ (Geviertstrich
mit je einem Leerzeichen, das Datum als Tag, englischer Monatsname und Jahr) und darunter
Unterabschnitte wie „### Features“ und „### Fixed“. Die Einträge selbst schreiben wir auf
Englisch, denn die Anwendung zeigt den Abschnitt der laufenden Version nach jedem Update an
und der Release-Prozess übernimmt ihn in die Notizen des Release-Manifests. Bitte keine
Überschrift der Form „## “ innerhalb eines Abschnitts verwenden: sie beendet den Abschnitt.

## 0.5.0 — 14 September 2026

### Features

- Self-update: the application looks for a new version 30 seconds after launch and every six hours, shows a badge in the status bar and installs a signed update on request.
- Release notes: after an update the notes of the new version open in a tab of their own; the notes of an offered update can be read before installing it.
- Settings: the automatic update check can be switched off; a skipped version is not offered again by the automatic check.
- Assistant: investigations of firing alerts run in the background and report when their diagnosis is ready.
- Port-forwards close by themselves when their pod is gone, if the setting says so.

### Fixed

- The tray menu follows the language chosen in the settings without a restart.
- A kubeconfig file that changes while the application runs is read again instead of being ignored until the next launch.
- Long log lines no longer freeze the log view.

## 0.4.0 — 26 August 2026

### Features

- Alerts: rules on resource states raise alerts in a stream of their own, with desktop notifications where permitted.
- Metrics from Prometheus beside the resource details, with the address found in the cluster or set per context.
- SSH tunnels with jump hosts and the SSH agent for contexts behind a bastion.

### Fixed

- The resource list keeps its scroll position when rows are added above it.
- Contexts with the same name in two kubeconfig files are told apart by their file.

## 0.3.0 — 26 August 2026

### Features

- Assistant: questions about the cluster are answered with the cluster tools, with every change confirmed by the user first.
- Port-forwards from the pod and service details, listed in a panel of their own.
- Command history with revisions of every applied manifest.

### Fixes

- Shell sessions resize with their panel.
- Watches that expire are listed again from the last known state instead of starting over.

## 0.2.1 — 25 August 2026

### Fixed

- The application started with an empty window when the configuration directory did not exist yet.
- Deleting a context from the list also forgot its stored settings.

## 0.2.0 — 25 August 2026

### Features

- Logs of pods and containers, followed live, with search and download.
- Shells into containers.
- YAML editing with a preview of the changes before they are applied.
- German and English interface, chosen at the first start.

### Fixed

- Clusters with many custom resource definitions no longer time out during discovery.

## 0.1.0 — 24 August 2026

### Features

- First release: contexts from kubeconfig files, resource lists with live updates, resource details and events.
- Search across all resource kinds of a cluster.
- A summary of nodes and workloads for each context.
)md";

// Covers ASCII white space only and does not depend on the locale, so the bytes of multi-byte
// UTF-8 characters are not trimmed away.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The view refers to a constant that lives as long as the program, so callers may keep it without
// copying.
std::string_view builtin_changelog() { return kChangelog; }

std::optional<std::string> changelog_section(std::string_view document, std::string_view version) {
  // The collected views point into the caller's document, and the text is copied only when they
  // are joined below.
  std::vector<std::string_view> collected;
  bool inside = false;
  while (true) {
    auto nl = document.find('\n');
    // On the last line `nl` is npos, and substr then takes all that remains, so a document without
    // a final line feed still has its last line read.
    std::string_view line = document.substr(0, nl);
    // Drops the carriage return of a CRLF line end, so the result uses plain line feeds whichever
    // form the document has.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The space is part of the test: "### Fixed" has a third hash in that place and therefore
    // counts as content of the section, not as its end.
    if (line.starts_with("## ")) {
      // The next heading of this level ends the search, so if a version appears twice the first
      // section is the one returned.
      if (inside) break;
      std::string_view rest = line.substr(3);
      if (rest.starts_with(version)) {
        std::string_view after = rest.substr(version.size());
        bool more = !after.empty() && (after[0] == '.' || (after[0] >= '0' && after[0] <= '9'));
        inside = !more;
      }
    } else if (inside) {
      collected.push_back(line);
    }
    // Tested only after the line has been handled, since the last line has no line feed but still
    // counts.
    if (nl == std::string_view::npos) break;
    document.remove_prefix(nl + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i) out += '\n';
    out += collected[i];
  }
  // `b` and `e` bound the kept text as a half-open range. They meet when nothing was collected or
  // only white space was, and that is answered as no section.
  std::size_t b = 0, e = out.size();
  while (b < e && is_space(out[b])) ++b;
  while (e > b && is_space(out[e - 1])) --e;
  if (b == e) return std::nullopt;
  return out.substr(b, e - b);
}

}  // namespace k8s_app
