// Every program these tests start runs in a clean environment: PATH, the sanitizers' settings,
// and the variables the test names. Nothing else of the shell that ran the tests reaches it, so
// a developer's DORSK_ROOT, ORVANE_*, TARNWICK_*, VELMARA_CAP or QRM_* cannot steer the server.
// StdioClientTransport lays its own short list (HOME, LOGNAME, PATH, SHELL, TERM, USER) under
// the env it is given; none of those changes what the server does.
const passedOn = ["PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"];

export function cleanEnv(variables = {}) {
  const env = {};
  for (const name of passedOn) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return { ...env, ...variables };
}
