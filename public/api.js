// Thin wrappers over the server's HTTP API. Replies are JSON text (served as
// text/plain) or a bare error text, so bodies are always read as text first.

const DEFAULT_TIMEOUT_MS = 15000;

// Told of every 401: the server has an operator token and this browser has
// no session (or it ended).
const unauthorizedListeners = [];
export function onUnauthorized(listener) {
  unauthorizedListeners.push(listener);
}

// Sends one request and never throws: network failures come back as status 0
// with the browser's message, so callers have a single shape to report.
export async function request(method, path, body, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const init = {method, signal: AbortSignal.timeout(timeoutMs)};
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = {'Content-Type': 'application/json'};
  }
  try {
    const res = await fetch(path, init);
    const text = await res.text();
    if (res.status === 401 && !path.startsWith('/session'))
      for (const listener of unauthorizedListeners) listener();
    return {ok: res.ok, status: res.status, text, retryAfter: res.headers.get('Retry-After')};
  } catch (err) {
    const text = err && err.name === 'TimeoutError' ? 'no answer in time' :
                                                      String(err && err.message || err);
    return {ok: false, status: 0, text};
  }
}

export function parseJson(text) {
  try {
    return {value: JSON.parse(text)};
  } catch (err) {
    return {error: err.message};
  }
}

// A listing: resolves to an array or throws an Error carrying a text fit to show.
export async function list(path) {
  const res = await request('GET', path);
  if (!res.ok) throw new Error(describeFailure(res));
  const parsed = parseJson(res.text);
  if (parsed.error || !Array.isArray(parsed.value)) throw new Error('unexpected reply');
  return parsed.value;
}

export function describeFailure(res) {
  if (res.status === 0) return `server unreachable (${res.text})`;
  if (res.status === 401) return 'sign-in needed';
  const detail = res.text.trim();
  return detail ? `HTTP ${res.status}: ${detail}` : `HTTP ${res.status}`;
}

export const approveDevice = (did) => request('PUT', '/devices', {did});
export const rejectDevice = (did) => request('PUT', '/devices', {did, decision: 'reject'});
export const removeDevice = (did) => request('DELETE', `/devices/${encodeURIComponent(did)}`);
export const removeController = (cid) =>
    request('DELETE', `/controllers/${encodeURIComponent(cid)}`);
// A launch may pull an image first, so it gets a long bound.
export const launchService = (name) => request('POST', '/services', {name}, 180000);
export const setServiceAddress = (name, addr) => request('PUT', '/services', {name, addr});

// The token goes to the server once; the session lives in an HttpOnly cookie
// that no script can read.
export const signIn = (token) => request('POST', '/session', {token});
export const signOut = () => request('DELETE', '/session');
