// The command wrappers: one small function per back-end command, grouped by
// area. Views call these instead of naming commands. Each builds the
// argument object from its positional parameters (keys in the back end's
// order, defaults only where noted), invokes the command and hands back the
// promise untouched: no catching, retrying, caching or reshaping. A failure
// rejects with the back end's text, which callers show unchanged.

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

// A channel as the wrappers pass it: what newChannel made (the bridge writes
// it as "__CHANNEL__:<id>"; outside the shell it is the inert stand-in).
export type ChannelArg = { onmessage: unknown };

// Records whose shape belongs to the commands' own areas; the layer passes
// them through as they are.
export type Json = unknown;

export function makeCommands(invoke: Invoke) {
  const alerts = {
    list: (id: string) => invoke("list_alert_rules", { id }),
    stalled: (id: string) => invoke("stalled_alert_rules", { id }),
    save: (id: string, rule: Json) => invoke("save_alert_rule", { id, rule }),
    remove: (id: string, ruleId: string) => invoke("delete_alert_rule", { id, ruleId }),
    acknowledge: (context: string, ruleId: string, object: Json) =>
      invoke("acknowledge_alert", { context, ruleId, object }),
    diagnoses: (context: string) => invoke("list_diagnoses", { context }),
    incident: (context: string, ruleId: string, object: Json) => invoke("incident", { context, ruleId, object }),
    recurrence: (context: string, objects: Json, window: Json) =>
      invoke("alert_recurrence", { context, objects, window }),
    watch: (id: string, channel: ChannelArg) => invoke("watch_alerts", { id, channel }),
  };

  const apiResources = {
    list: (context: string, refresh = false) => invoke("api_resources", { context, refresh }),
  };

  const search = {
    search: (context: string, query: string, limit = 20) => invoke("search_objects", { context, query, limit }),
  };

  const nodes = {
    allocation: (context: string) => invoke("node_allocation", { context }),
  };

  const forward = {
    ports: (context: string, gvk: Json, namespace: string | null, name: string) =>
      invoke("object_ports", { context, gvk, namespace, name }),
    start: (target: Json) => invoke("start_port_forward", { target }),
    stop: (context: string, id: number) => invoke("stop_port_forward", { context, id }),
    list: (context: string) => invoke("list_port_forwards", { context }),
  };

  const access = {
    resourceAccess: (query: Json) => invoke("resource_access", { query }),
    listable: (query: Json) => invoke("listable", { query }),
  };

  const agentExec = {
    needsTyped: (session: string, call: string) => invoke("exec_needs_typed", { session, call }),
    approve: (session: string, call: string, confirmation: string | null) =>
      invoke("approve_agent_exec", { session, call, confirmation }),
    reject: (session: string, call: string) => invoke("reject_agent_exec", { session, call }),
  };

  const agentSessions = {
    create: (context: string) => invoke("create_agent_session", { context }),
    list: (context: string) => invoke("agent_sessions", { context }),
    get: (id: string) => invoke("agent_session", { id }),
    cancel: (id: string) => invoke("cancel_agent_session", { id }),
    note: (id: string, text: string) => invoke("note_agent_event", { id, text }),
    resolveCommand: (id: string, call: string, outcome: Json) => invoke("resolve_agent_command", { id, call, outcome }),
    resolveQuestion: (id: string, call: string, answer: Json) =>
      invoke("resolve_agent_question", { id, call, answer }),
    close: (id: string) => invoke("close_agent_session", { id }),
  };

  const sshConfig = {
    aliases: () => invoke("ssh_config_aliases", {}),
    resolve: (host: string) => invoke("ssh_config_resolve", { host }),
  };

  const settings = {
    get: () => invoke("get_settings", {}),
    setAssistant: (enabled: boolean) => invoke("set_assistant_enabled", { enabled }),
    setTray: (enabled: boolean) => invoke("set_tray", { enabled }),
    autostart: () => invoke("autostart_enabled", {}),
    setAutostart: (enabled: boolean) => invoke("set_autostart", { enabled }),
    setLlm: (llm: Json) => invoke("set_llm_settings", { llm }),
    setForward: (forward: Json) => invoke("set_forward_settings", { forward }),
    setLanguage: (language: string) => invoke("set_language", { language }),
    completeSetup: () => invoke("complete_setup", {}),
    setUpdater: (updater: Json) => invoke("set_updater_settings", { updater }),
    setCredentials: (provider: string, apiKey: string | null) => invoke("set_llm_credentials", { provider, apiKey }),
    credentials: () => invoke("llm_credentials", {}),
    models: (provider: string) => invoke("llm_models", { provider }),
    detectOllama: () => invoke("detect_ollama", {}),
  };

  const contexts = {
    listContexts: () => invoke("list_contexts", {}),
    reloadContexts: () => invoke("reload_contexts", {}),
    setPinned: (id: string, pinned: boolean) => invoke("set_context_pinned", { id, pinned }),
    setProduction: (id: string, isProduction: boolean) => invoke("set_context_production", { id, isProduction }),
    setColor: (id: string, color: string | null) => invoke("set_context_color", { id, color }),
    setDisplayName: (id: string, displayName: string | null) =>
      invoke("set_context_display_name", { id, displayName }),
    tunnelStatus: (id: string) => invoke("tunnel_status", { id }),
    // With the fingerprint the user was shown, the key is trusted only if it is still that one.
    trustHostKey: (id: string, fingerprint?: string) =>
      invoke("trust_host_key", fingerprint === undefined ? { id } : { id, fingerprint }),
    sshKeyNeedsPassphrase: (path: string) => invoke("ssh_key_needs_passphrase", { path }),
    storeSshPassphrase: (path: string, passphrase: string) => invoke("store_ssh_passphrase", { path, passphrase }),
    addKubeconfig: (path: string) => invoke("add_kubeconfig", { path }),
    removeKubeconfig: (path: string) => invoke("remove_kubeconfig", { path }),
    setTunnel: (id: string, tunnel: Json) => invoke("set_context_tunnel", { id, tunnel }),
    setPrometheus: (id: string, prometheus: Json) => invoke("set_context_prometheus", { id, prometheus }),
    setPrometheusToken: (id: string, token: string | null) => invoke("set_prometheus_token", { id, token }),
    testPrometheus: (id: string, prometheus: Json) => invoke("test_prometheus", { id, prometheus }),
    // With the fingerprint the user was shown, the key is trusted only if it is still that one.
    trustPrometheusHostKey: (prometheus: Json, fingerprint?: string) =>
      invoke("trust_prometheus_host_key", fingerprint === undefined ? { prometheus } : { prometheus, fingerprint }),
    writeTextFile: (path: string, contents: string) => invoke("write_text_file", { path, contents }),
    reorderContexts: (ids: string[]) => invoke("reorder_contexts", { ids }),
  };

  const cluster = {
    connect: (id: string) => invoke("connect_context", { id }),
    disconnect: (id: string) => invoke("disconnect_context", { id }),
    subscribe: (target: Json, channel: ChannelArg) => invoke("subscribe", { target, channel }),
    unsubscribe: (context: string, lease: number) => invoke("unsubscribe", { context, lease }),
    heartbeat: (context: string, leases: number[]) => invoke("heartbeat", { context, leases }),
    snapshot: (target: Json) => invoke("snapshot", { target }),
    getObject: (target: Json, namespace: string | null, name: string) =>
      invoke("get_object", { target, namespace, name }),
    getObjectTimeline: (context: string, gvk: Json, key: string) => invoke("object_timeline", { context, gvk, key }),
    deploymentRevisions: (context: string, namespace: string, name: string) =>
      invoke("deployment_revisions", { context, namespace, name }),
    previewRollback: (context: string, namespace: string, name: string, revision: number) =>
      invoke("preview_rollback", { context, namespace, name, revision }),
    getObjectDetail: (target: Json, namespace: string | null, name: string) =>
      invoke("get_object_detail", { target, namespace, name }),
    startLogs: (context: string, request: Json, channel: ChannelArg) =>
      invoke("start_logs", { context, request, channel }),
    // With the channel the session was started with, only that viewer's pump
    // stops; a joined stream goes on for the others.
    stopLogs: (context: string, session: number, channel: ChannelArg | null = null) =>
      invoke("stop_logs", { context, session, channel }),
    setLogsActive: (context: string, session: number, active: boolean) =>
      invoke("set_logs_active", { context, session, active }),
    startShell: (context: string, request: Json, channel: ChannelArg) =>
      invoke("start_shell", { context, request, channel }),
    writeShell: (context: string, session: number, base64: string) =>
      invoke("write_shell", { context, session, base64 }),
    resizeShell: (context: string, session: number, cols: number, rows: number) =>
      invoke("resize_shell", { context, session, cols, rows }),
    shellScrollback: (context: string, session: number) => invoke("shell_scrollback", { context, session }),
    stopShell: (context: string, session: number) => invoke("stop_shell", { context, session }),
    podContainers: (context: string, namespace: string, pod: string) =>
      invoke("pod_containers", { context, namespace, pod }),
    metricsSnapshot: (context: string) => invoke("metrics_snapshot", { context }),
    clusterMetrics: (context: string) => invoke("cluster_metrics", { context }),
    metricsSeries: (context: string, namespace: string | null, name: string) =>
      invoke("metrics_series", { context, namespace, name }),
    getManifest: (target: Json, namespace: string | null, name: string) =>
      invoke("get_manifest", { target, namespace, name }),
    previewCommand: (context: string, command: Json) => invoke("preview_command", { context, command }),
    executeCommand: (context: string, preview: number, confirmation: string | null = null) =>
      invoke("execute_command", { context, preview, confirmation }),
    discardCommand: (context: string, preview: number) => invoke("discard_command", { context, preview }),
    getObjectEvents: (context: string, namespace: string | null, name: string, uid: string | null) =>
      invoke("get_object_events", { context, namespace, name, uid }),
    schemaFields: (context: string, gvk: Json, path: string[]) => invoke("schema_fields", { context, gvk, path }),
    describeManifest: (context: string, manifest: string) => invoke("describe_manifest", { context, manifest }),
    getRelatedPods: (target: Json, namespace: string | null, name: string) =>
      invoke("get_related_pods", { target, namespace, name }),
  };

  const updater = {
    status: () => invoke("update_status", {}),
    check: () => invoke("check_update", {}),
    install: () => invoke("install_update", {}),
    dismiss: () => invoke("dismiss_update", {}),
    notes: (version: string | null = null) => invoke("release_notes", { version }),
    version: () => invoke("app_version", {}),
    takeNotesHint: () => invoke("take_release_notes_hint", {}),
  };

  return {
    alerts,
    apiResources,
    search,
    nodes,
    forward,
    access,
    agentExec,
    agentSessions,
    sshConfig,
    settings,
    contexts,
    cluster,
    updater,
  };
}

export type Commands = ReturnType<typeof makeCommands>;
