/*
 * Turns a message key and its parameters into finished text. The two source tables are sorted
 * during compilation, and static assertions stop the build when their keys differ, so the lookups
 * at run time are plain binary searches over constant data. A call to translate settles on a
 * language, fetches the template from the tables or takes the key itself, and passes it to
 * substitute, which fills in the parameters. The only state that changes is the one atomic
 * language byte; everything else is constant or local to the call, so concurrent calls need no
 * lock.
 */
#include "orvu_transport/catalog.hpp"

#include <algorithm>
#include <array>
#include <atomic>

namespace orvu_transport {
namespace {

// Both tables, grouped by family in the order callers meet them. Texts are
// UTF-8 and byte-exact: typographic dashes and quotes are part of them, and
// the hints appended to another message begin with two line feeds.
constexpr CatalogEntry kEnglishEntries[] = {
    // error.
    {"error.kubeconfigRead",
     "Could not read kubeconfig {path}: {error}"},
    {"error.kubeconfigParse",
     "Kubeconfig {path} cannot be parsed: {error}"},
    {"error.metadataStore",
     "Could not save the metadata: {error}"},
    {"error.metadataParse",
     "The metadata is corrupted: {error}"},
    {"error.noConfigDir",
     "no configuration directory could be determined for this platform"},
    {"error.discovery",
     "Resource kind {gvk} not found: {error}"},
    {"error.discoveryUnreachable",
     "Could not look up {gvk}: {error}"},
    {"error.connect",
     "Connection to context {context} failed: {error}"},
    {"error.manifest",
     "Manifest cannot be read: {error}"},
    {"error.unknownContext",
     "unknown context: {context}"},
    // cmd.
    {"cmd.previewExpired",
     "Preview expired — please check again"},
    {"cmd.confirmMissing",
     "Confirmation missing: please type {name}"},
    {"cmd.notFound",
     "{name} does not exist (any more)"},
    // manifest.
    {"manifest.empty",
     "Nothing entered yet."},
    {"manifest.multiple",
     "Several manifests at once are not supported — one change always targets exactly one object. Create them one after another."},
    {"manifest.noApiVersion",
     "`apiVersion` is missing — the type cannot be determined without it."},
    {"manifest.noKind",
     "`kind` is missing."},
    {"manifest.noName",
     "`metadata.name` is missing."},
    {"manifest.incomplete",
     "apiVersion, kind and metadata.name have to be filled in."},
    // exec.
    {"exec.notReadOnly",
     "`{program}` is not on the list of read-only commands."},
    {"exec.argumentGated",
     "`{program}` is read-only only with {allowed}."},
    {"exec.secretPath",
     "`{argument}` points at a path where this pod has a secret mounted."},
    {"exec.secretEnv",
     "This pod's environment contains secrets (`secretKeyRef`)."},
    {"exec.empty",
     "The command is empty."},
    // alert.
    {"alert.gone",
     "object no longer exists"},
    {"alert.measured",
     "measured: {value}"},
    {"alert.noWatch",
     "The watch for this kind is not running."},
    {"alert.forbidden",
     "You lack the right to watch {kind}. {error}"},
    {"alert.kindUnwatchable",
     "The kind {kind} cannot be watched: {error}"},
    // ssh.
    {"ssh.connect",
     "Connection to the bastion failed: {error}"},
    {"ssh.hostKeyMismatch",
     "The host key of {host} differs from {path} (line {line}). The connection was aborted — this may be an attack. If the change is legitimate, remove the old entry by hand."},
    {"ssh.passphraseRequired",
     "The key {path} is encrypted and needs a passphrase."},
    {"ssh.keyUnreadable",
     "Key {path} cannot be read: {error}"},
    {"ssh.authFailed",
     "Authentication at {host} rejected (tried: {tried})"},
    {"ssh.hostKeyUnknown",
     "Unknown host key for {host}: {fingerprint}"},
    {"ssh.jump",
     "Jump to {host} via {via} failed: {error}"},
    {"ssh.forwardFailed",
     "{via} could not reach {host}:{port} ({error})."},
    {"ssh.forwardLoopback",
     "\n\n127.0.0.1 there means {via} itself, not this machine — so what is being looked for is a service on the loopback of {via}. Either nothing is listening on port {port} there (a service bound only to another address does not count), or the SSH server refuses forwarding (AllowTcpForwarding)."},
    {"ssh.forwardUnreachable",
     "\n\nEither {host} cannot be reached from {via}, or the SSH server refuses forwarding (AllowTcpForwarding)."},
    {"ssh.noAgent",
     "no ssh-agent reachable (is SSH_AUTH_SOCK set?): {error}"},
    // ipc.
    {"ipc.unknownSession",
     "Conversation {id} does not exist"},
    {"ipc.noModel",
     "No model set up for conversations. Add a provider in the settings, check the connection and pick a model."},
    {"ipc.execDisabled",
     "Commands inside pods are switched off. Enable them in the settings under “Assistant”."},
    {"ipc.execNotWaiting",
     "This command is no longer waiting."},
    {"ipc.settingsNotSaved",
     "Settings not saved: {error}"},
    {"ipc.assistantDisabled",
     "The assistant is switched off in the settings."},
    {"ipc.unknownAlertRule",
     "Alert rule {id} no longer exists."},
    {"ipc.fileNotWritten",
     "File {path} not written: {error}"},
    {"ipc.podNotReadable",
     "Pod {pod} cannot be read, so there is no way to tell whether secrets are mounted there: {error}"},
    {"ipc.providerDisabled",
     "Provider `{name}` is switched off"},
    {"ipc.providerMissing",
     "Provider `{name}` is not set up"},
    {"ipc.notInStore",
     "{name} is not in the store"},
    {"ipc.inputUndecodable",
     "Input cannot be decoded"},
    {"ipc.fileNotFound",
     "File not found"},
    // conn.
    {"conn.loopbackKubeconfig",
     "\n\nThe kubeconfig points at {url}; seen from {via} that is its own loopback. On k3s this is exactly what it says by default — enter the address the API server is reachable at from {via}."},
    {"conn.hostKeyPending",
     "The host key of {host} is unknown ({fingerprint}). Please confirm it in the context settings."},
    {"conn.unauthenticated",
     "not authenticated (401) — credentials expired?"},
    {"conn.needsTunnel",
     "This context needs a tunnel, but there is no TunnelManager"},
    {"conn.tunnelGone",
     "The tunnel was torn down"},
    {"conn.noBastion",
     "this context does not use a bastion"},
    {"conn.proxyAddress",
     "Proxy address unusable: {error}"},
    {"conn.noTunnelSupport",
     "no tunnel support"},
    {"conn.hostKeyChanged",
     "The host key of {host} changed since it was shown."},
    // logs.
    {"logs.tooMany",
     "Too many open log streams ({limit}). Close another log tab."},
    // prom.
    {"prom.noOwnTunnel",
     "No dedicated bastion is configured for this Prometheus."},
    {"prom.proxy",
     "Prometheus proxy unusable: {error}"},
    {"prom.client",
     "Cannot set up Prometheus client: {error}"},
    {"prom.request",
     "Prometheus not reachable: {error}"},
    {"prom.status",
     "Prometheus responded with status {status}."},
    {"prom.parse",
     "Response from Prometheus not readable: {error}"},
    {"prom.urlNoScheme",
     "The address {url} needs a scheme — for example http://{url} or https://{url}."},
    {"prom.urlInvalid",
     "{url} is not a valid address."},
    {"prom.urlScheme",
     "Scheme {scheme} is not supported — only http and https."},
    // rev.
    {"rev.missing",
     "Revision {revision} no longer exists — the controller prunes old ones (revisionHistoryLimit)."},
    {"rev.noTemplate",
     "ReplicaSet {name} has no pod template."},
    {"rev.deploymentMissing",
     "Deployment {name} not retrievable: {error}"},
    {"rev.listFailed",
     "ReplicaSets not retrievable: {error}"},
    // fwd.
    {"fwd.containersUnavailable",
     "Containers of {pod} cannot be retrieved: {error}"},
    {"fwd.endpointsUnreadable",
     "Endpoints of {service} cannot be read: {error}"},
    {"fwd.noReadyPod",
     "No ready pod is currently registered for {service}"},
    // agent.
    {"agent.unknownSession",
     "Conversation {id} does not exist"},
    {"agent.busy",
     "An answer is already running"},
    {"agent.budgetExhausted",
     "The token budget of this conversation is exhausted ({used} of {budget}). A new conversation starts with an empty history and costs less."},
    // provider.
    {"provider.transport",
     "Connection to the provider failed: {error}"},
    {"provider.api",
     "{provider} answered with {status}: {message}"},
    {"provider.authHint",
     "The login was refused. Three things cause this: no key stored, a wrong or expired key — or an address pointing at the provider's website instead of its API. Almost every OpenAI-compatible address ends in `/v1`."},
    {"provider.missingCredentials",
     "No API key is stored for {name}"},
    {"provider.protocol",
     "The answer from {provider} cannot be read: {detail}"},
    // tray.
    {"tray.show",
     "Show window"},
    {"tray.quit",
     "Quit"},
};

// This is also the table that translate falls back to and the only one catalog_has consults. An
// entry added here needs a twin with the same key in kEnglishEntries, but its position is free
// because both arrays are sorted before use. The build compares the keys and not the placeholders:
// a name such as {path} has to be spelled the same in both languages and match the caller's
// parameter, otherwise the braces appear literally in the text of one language.
constexpr CatalogEntry kGermanEntries[] = {
    // error.
    {"error.kubeconfigRead",
     "Kubeconfig {path} konnte nicht gelesen werden: {error}"},
    {"error.kubeconfigParse",
     "Kubeconfig {path} ist nicht parsebar: {error}"},
    {"error.metadataStore",
     "Metadaten konnten nicht gespeichert werden: {error}"},
    {"error.metadataParse",
     "Metadaten sind beschädigt: {error}"},
    {"error.noConfigDir",
     "kein Konfigurationsverzeichnis für diese Plattform ermittelbar"},
    {"error.discovery",
     "Ressourcentyp {gvk} nicht gefunden: {error}"},
    {"error.discoveryUnreachable",
     "Auskunft über {gvk} kam nicht zustande: {error}"},
    {"error.connect",
     "Verbindung zu Context {context} fehlgeschlagen: {error}"},
    {"error.manifest",
     "Manifest nicht lesbar: {error}"},
    {"error.unknownContext",
     "unbekannter Context: {context}"},
    // cmd.
    {"cmd.previewExpired",
     "Vorschau abgelaufen — bitte erneut prüfen"},
    {"cmd.confirmMissing",
     "Bestätigung fehlt: bitte {name} eingeben"},
    {"cmd.notFound",
     "{name} existiert nicht (mehr)"},
    // manifest.
    {"manifest.empty",
     "Noch nichts eingegeben."},
    {"manifest.multiple",
     "Mehrere Manifeste auf einmal gehen nicht — eine Änderung trifft immer genau ein Objekt. Lege sie nacheinander an."},
    {"manifest.noApiVersion",
     "Es fehlt `apiVersion` — ohne die ist der Typ nicht bestimmbar."},
    {"manifest.noKind",
     "Es fehlt `kind`."},
    {"manifest.noName",
     "Es fehlt `metadata.name`."},
    {"manifest.incomplete",
     "apiVersion, kind und metadata.name müssen ausgefüllt sein."},
    // exec.
    {"exec.notReadOnly",
     "`{program}` steht nicht auf der Liste lesender Kommandos."},
    {"exec.argumentGated",
     "`{program}` ist nur mit {allowed} lesend."},
    {"exec.secretPath",
     "`{argument}` zeigt auf einen Pfad, unter dem dieser Pod Secrets eingehängt hat."},
    {"exec.secretEnv",
     "Die Umgebung dieses Pods enthält Secrets (`secretKeyRef`)."},
    {"exec.empty",
     "Das Kommando ist leer."},
    // alert.
    {"alert.gone",
     "Objekt existiert nicht mehr"},
    {"alert.measured",
     "gemessen: {value}"},
    {"alert.noWatch",
     "Der Watch für diesen Typ läuft nicht."},
    {"alert.forbidden",
     "Dir fehlt das Recht, {kind} zu beobachten. {error}"},
    {"alert.kindUnwatchable",
     "Der Typ {kind} lässt sich nicht beobachten: {error}"},
    // ssh.
    {"ssh.connect",
     "Verbindung zur Bastion fehlgeschlagen: {error}"},
    {"ssh.hostKeyMismatch",
     "Der Hostkey von {host} weicht von {path} (Zeile {line}) ab. Die Verbindung wurde abgebrochen — das kann ein Angriff sein. Stimmt der Wechsel, muss der alte Eintrag von Hand entfernt werden."},
    {"ssh.passphraseRequired",
     "Der Schlüssel {path} ist verschlüsselt und braucht eine Passphrase."},
    {"ssh.keyUnreadable",
     "Schlüssel {path} nicht lesbar: {error}"},
    {"ssh.authFailed",
     "Authentifizierung an {host} abgelehnt (versucht: {tried})"},
    {"ssh.hostKeyUnknown",
     "Unbekannter Hostkey für {host}: {fingerprint}"},
    {"ssh.jump",
     "Sprung zu {host} über {via} fehlgeschlagen: {error}"},
    {"ssh.forwardFailed",
     "{via} konnte {host}:{port} nicht erreichen ({error})."},
    {"ssh.forwardLoopback",
     "\n\n127.0.0.1 meint dabei {via} selbst, nicht diesen Rechner — gesucht wird also ein Dienst auf dem Loopback von {via}. Entweder lauscht dort nichts auf Port {port} (ein Dienst, der nur an eine andere Adresse gebunden ist, zählt nicht mit), oder der SSH-Server verbietet Weiterleitungen (AllowTcpForwarding)."},
    {"ssh.forwardUnreachable",
     "\n\nEntweder ist {host} von {via} aus nicht erreichbar, oder der SSH-Server verbietet Weiterleitungen (AllowTcpForwarding)."},
    {"ssh.noAgent",
     "kein ssh-agent erreichbar (SSH_AUTH_SOCK gesetzt?): {error}"},
    // ipc.
    {"ipc.unknownSession",
     "Unterhaltung {id} gibt es nicht"},
    {"ipc.noModel",
     "Kein Modell für Unterhaltungen eingerichtet. In den Einstellungen einen Anbieter anlegen, die Verbindung prüfen und ein Modell wählen."},
    {"ipc.execDisabled",
     "Kommandos im Pod sind ausgeschaltet. In den Einstellungen unter „Assistent\" einschalten."},
    {"ipc.execNotWaiting",
     "Dieses Kommando wartet nicht mehr."},
    {"ipc.settingsNotSaved",
     "Einstellungen nicht gespeichert: {error}"},
    {"ipc.assistantDisabled",
     "Der Assistent ist in den Einstellungen abgeschaltet."},
    {"ipc.unknownAlertRule",
     "Alarmregel {id} gibt es nicht mehr."},
    {"ipc.fileNotWritten",
     "Datei {path} nicht geschrieben: {error}"},
    {"ipc.podNotReadable",
     "Pod {pod} ist nicht lesbar, deshalb lässt sich nicht feststellen, ob dort Secrets liegen: {error}"},
    {"ipc.providerDisabled",
     "Anbieter `{name}` ist abgeschaltet"},
    {"ipc.providerMissing",
     "Anbieter `{name}` ist nicht eingerichtet"},
    {"ipc.notInStore",
     "{name} nicht im Datenbestand"},
    {"ipc.inputUndecodable",
     "Eingabe nicht dekodierbar"},
    {"ipc.fileNotFound",
     "Datei nicht gefunden"},
    // conn.
    {"conn.loopbackKubeconfig",
     "\n\nDie Kubeconfig zeigt auf {url}; von {via} aus ist das dessen eigener Loopback. Bei k3s steht dort standardmäßig genau das — trage die Adresse ein, unter der der API-Server von {via} aus erreichbar ist."},
    {"conn.hostKeyPending",
     "Der Hostkey von {host} ist unbekannt ({fingerprint}). Bitte in den Context-Einstellungen bestätigen."},
    {"conn.unauthenticated",
     "nicht authentifiziert (401) — Credentials abgelaufen?"},
    {"conn.needsTunnel",
     "Context braucht einen Tunnel, aber es gibt keinen TunnelManager"},
    {"conn.tunnelGone",
     "Tunnel wurde abgebaut"},
    {"conn.noBastion",
     "dieser Context nutzt keine Bastion"},
    {"conn.proxyAddress",
     "Proxy-Adresse unbrauchbar: {error}"},
    {"conn.noTunnelSupport",
     "keine Tunnel-Unterstützung"},
    {"conn.hostKeyChanged",
     "Der Hostkey von {host} hat sich seit der Anzeige geändert."},
    // logs.
    {"logs.tooMany",
     "Zu viele offene Log-Streams ({limit}). Schließe einen anderen Log-Tab."},
    // prom.
    {"prom.noOwnTunnel",
     "Für diesen Prometheus ist keine eigene Bastion eingetragen."},
    {"prom.proxy",
     "Prometheus-Proxy nicht verwendbar: {error}"},
    {"prom.client",
     "Prometheus-Client nicht aufsetzbar: {error}"},
    {"prom.request",
     "Prometheus nicht erreichbar: {error}"},
    {"prom.status",
     "Prometheus antwortet mit Status {status}."},
    {"prom.parse",
     "Antwort von Prometheus nicht lesbar: {error}"},
    {"prom.urlNoScheme",
     "Die Adresse {url} braucht ein Schema — etwa http://{url} oder https://{url}."},
    {"prom.urlInvalid",
     "{url} ist keine gültige Adresse."},
    {"prom.urlScheme",
     "Schema {scheme} wird nicht unterstützt — nur http und https."},
    // rev.
    {"rev.missing",
     "Revision {revision} gibt es nicht mehr — der Controller räumt alte auf (revisionHistoryLimit)."},
    {"rev.noTemplate",
     "ReplicaSet {name} hat kein Pod-Template."},
    {"rev.deploymentMissing",
     "Deployment {name} nicht abrufbar: {error}"},
    {"rev.listFailed",
     "ReplicaSets nicht abrufbar: {error}"},
    // fwd.
    {"fwd.containersUnavailable",
     "Container von {pod} nicht abrufbar: {error}"},
    {"fwd.endpointsUnreadable",
     "Endpoints von {service} nicht lesbar: {error}"},
    {"fwd.noReadyPod",
     "Zu {service} ist gerade kein bereiter Pod eingetragen"},
    // agent.
    {"agent.unknownSession",
     "Unterhaltung {id} gibt es nicht"},
    {"agent.busy",
     "Es läuft bereits eine Antwort"},
    {"agent.budgetExhausted",
     "Das Token-Budget dieser Unterhaltung ist erschöpft ({used} von {budget}). Eine neue Unterhaltung beginnt mit leerem Verlauf und kostet damit weniger."},
    // provider.
    {"provider.transport",
     "Verbindung zum Anbieter fehlgeschlagen: {error}"},
    {"provider.api",
     "{provider} antwortete mit {status}: {message}"},
    {"provider.authHint",
     "Die Anmeldung wurde abgelehnt. Drei Ursachen kommen infrage: kein Schlüssel hinterlegt, ein falscher oder abgelaufener Schlüssel — oder eine Adresse, die auf die Weboberfläche des Anbieters zeigt statt auf seine API. Fast jede OpenAI-kompatible Adresse endet auf `/v1`."},
    {"provider.missingCredentials",
     "Für {name} ist kein API-Schlüssel hinterlegt"},
    {"provider.protocol",
     "Antwort von {provider} nicht lesbar: {detail}"},
    // tray.
    {"tray.show",
     "Fenster zeigen"},
    {"tray.quit",
     "Beenden"},
};

// Takes the array by reference so that N is deduced and the result has exactly as many entries as
// the source. The copy is shallow: each entry holds two views into string literals, which live as
// long as the process, so the returned array stays valid on its own.
template <std::size_t N>
constexpr std::array<CatalogEntry, N> sorted_by_key(const CatalogEntry (&entries)[N]) {
  std::array<CatalogEntry, N> out{};
  std::copy(std::begin(entries), std::end(entries), out.begin());
  // Orders by the bytes of the key, so upper case comes before lower case and a key comes before
  // its own extensions: "error.discovery" precedes "error.discoveryUnreachable". The table that
  // starts with "error.kubeconfigRead" in the source starts with "agent.budgetExhausted"
  // afterwards. The comparison in lookup must use this same order, or the binary search would miss
  // keys that are present.
  std::sort(out.begin(), out.end(), [](const CatalogEntry& a, const CatalogEntry& b) { return a.key < b.key; });
  return out;
}

// Being constexpr, the sorted copies are computed by the compiler, which lets the static
// assertions below inspect them and leaves no sorting or initialization order to think about at
// start. They have static storage, so the spans and views handed out from them do not expire.
constexpr auto kEnglish = sorted_by_key(kEnglishEntries);
constexpr auto kGerman = sorted_by_key(kGermanEntries);

// Expects a sorted table: equal keys are then neighbours, and comparing each entry with the one
// before it finds every duplicate. On the unsorted source arrays two equal keys with another entry
// between them would pass.
template <std::size_t N>
constexpr bool keys_unique_and_texts_present(const std::array<CatalogEntry, N>& t) {
  for (std::size_t i = 0; i < N; ++i) {
    // An empty text would count as a successful lookup and show the user a blank message, without
    // the fallback that a missing key gets.
    if (t[i].text.empty() || t[i].key.empty()) return false;
    // The test for i > 0 comes first because the first entry has no predecessor; without it, t[i -
    // 1] would index far outside the array.
    if (i > 0 && t[i - 1].key == t[i].key) return false;
  }
  return true;
}
// Compares position by position, which works only because both tables are sorted: the same set of
// keys then gives the same sequence, whatever order the two sources use. The sizes are separate
// template parameters so that tables of different length still compile as a call and produce
// false, which brings up the message of the assertion below instead of a failed template
// deduction.
template <std::size_t N, std::size_t M>
constexpr bool same_keys(const std::array<CatalogEntry, N>& a, const std::array<CatalogEntry, M>& b) {
  // This must come before the loop, which runs to N and indexes both arrays with the same i; with
  // N = 3 and M = 2 it would read past the end of b.
  if (N != M) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (a[i].key != b[i].key) return false;
  return true;
}
// A key added to one language only would silently fall back or show as a
// bare key; refuse to build instead.
static_assert(keys_unique_and_texts_present(kEnglish) && keys_unique_and_texts_present(kGerman));
static_assert(same_keys(kEnglish, kGerman), "both catalogue tables must hold the same keys");

// Returns the template for a key, or nothing when the table lacks it, so that the caller decides
// on the fallback. The table must be sorted by key. The view returned refers to the string literal
// in the table and not to the argument `key`, so it remains usable after the caller's key is gone.
std::optional<std::string_view> lookup(std::span<const CatalogEntry> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const CatalogEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound yields the first entry not less than the key, which is not necessarily a match.
  // For "exec.path" it stops at "exec.secretEnv", and the key comparison turns that into a miss.
  // For a key beyond the last entry, such as "window", it returns end, which must be ruled out
  // before it is dereferenced.
  if (it == table.end() || it->key != key) return std::nullopt;
  return it->text;
}

// Scans in order, so the first of several parameters with the same name wins. The result is a
// pointer so that an absent parameter (null, the placeholder stays visible) differs from one with
// an empty value (the placeholder disappears). It points into `params` and is valid only while
// that vector is unchanged.
const std::string* param_value(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

// One left-to-right pass: a "{name}" with a parameter is replaced by the
// value, which is copied and never looked at again; anything else is copied
// as it stands.
std::string substitute(std::string_view tpl, const Params& params) {
  std::string out;
  // The extra 32 bytes are only an allowance for values longer than their placeholders; a longer
  // result makes the string grow as usual.
  out.reserve(tpl.size() + 32);
  std::size_t i = 0;
  while (i < tpl.size()) {
    // Searching single bytes is fine in UTF-8 text, because the bytes of a multi-byte character
    // all lie outside the ASCII range and cannot be mistaken for a brace.
    auto open = tpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tpl.substr(i));
      break;
    }
    out.append(tpl.substr(i, open - i));
    // Looks for either brace, so that a second opening brace ends the attempt and can start a
    // placeholder of its own. With b = "1", the template "{a{b}" becomes "{a1": the search from
    // the first brace meets "{" and gives up, the next round finds "{b}". Searching for "}" alone
    // would take "a{b" as the name. A brace at the very end of the template finds nothing and is
    // copied.
    auto close = tpl.find_first_of("{}", open + 1);
    if (close != std::string_view::npos && tpl[close] == '}') {
      // The length leaves out both braces: for "{path}" at position 0, open is 0 and close is 5,
      // so four characters from position 1 are looked up. For "{}" the name is empty and normally
      // matches no parameter, so the two braces stay.
      if (const auto* value = param_value(params, tpl.substr(open + 1, close - open - 1))) {
        out.append(*value);
        // Continues behind the closing brace in the template. The appended value is only in `out`,
        // which is not searched, so braces inside a value cannot trigger another replacement.
        i = close + 1;
        continue;
      }
    }
    // Reached for an unclosed brace, a nested one or a name without a parameter. Only the brace
    // itself is copied and the position moves one further, which guarantees progress and leaves
    // the following characters to the next round. With host = "db" and no port, "{host}:{port}"
    // gives "db", then ":" and "{", and the last round appends "port}", so the result is
    // "db:{port}".
    out.push_back('{');
    i = open + 1;
  }
  return out;
}

// Stops the build on a platform where the atomic byte would need a hidden lock, since the language
// is read for every message translated without an explicit one.
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
// constinit makes the compiler insist on a constant initial value, so the byte is already valid
// when constructors of other global objects run and translate something.
constinit std::atomic<std::uint8_t> g_language{static_cast<std::uint8_t>(Language::German)};

}  // namespace

// Every stored value other than that of English reads as German, so callers receive one of the two
// enumerators whatever the byte holds. Relaxed order suffices because the byte stands alone: no
// other data is published along with it, and the tables never change.
Language CatalogLanguage::get() noexcept {
  return g_language.load(std::memory_order_relaxed) == static_cast<std::uint8_t>(Language::English)
             ? Language::English
             : Language::German;
}

void CatalogLanguage::set(Language language) noexcept {
  g_language.store(static_cast<std::uint8_t>(language), std::memory_order_relaxed);
}

// Reads the language a single time and passes it on, so a switch during the call cannot mix
// languages within one text. Two separate calls may still straddle a switch; a message joined from
// several parts should read the language once and use the overload below for each part.
std::string translate(std::string_view key, const Params& params) {
  return translate(CatalogLanguage::get(), key, params);
}

// The result is a new string that owns its bytes, so neither the key nor the parameters need to
// outlive the call.
std::string translate(Language language, std::string_view key, const Params& params) {
  std::optional<std::string_view> tpl;
  if (language == Language::English) tpl = lookup(kEnglish, key);
  // Serves two cases: German was asked for and no lookup has happened yet, or the English lookup
  // found nothing. English is never tried as a substitute for German.
  if (!tpl) tpl = lookup(kGerman, key);
  // An unknown key goes through the same substitution as a real template. translate(language, "no
  // such {name}", {{"name", "x"}}) therefore returns "no such x", and a key without braces comes
  // back unchanged, which makes it recognisable on screen.
  return substitute(tpl.value_or(key), params);
}

// Asking one table is enough because the build fails unless both hold the same keys. Callers can
// use this to tell a real message from a key that translate would merely echo.
bool catalog_has(std::string_view key) { return lookup(kGerman, key).has_value(); }

// The span refers to the compiled-in array, so it stays valid for the life of the process and
// costs no copy. As in CatalogLanguage::get, any value other than English selects German.
std::span<const CatalogEntry> catalog_table(Language language) {
  if (language == Language::English) return kEnglish;
  return kGerman;
}

}  // namespace orvu_transport
