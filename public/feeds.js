// A WebSocket feed that reconnects with a capped exponential back-off. The
// server's feeds only ever send, so the socket is read and never written.

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 10000;

export class Feed {
  constructor(path, {onMessage, onState}) {
    this.path = path;
    this.onMessage = onMessage;
    this.onState = onState;
    this.failures = 0;
    this.timer = null;
    this.socket = null;
    this.opened = false;
  }

  start() {
    window.addEventListener('online', () => this.retryNow());
    this.connect();
  }

  get isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  // After a sign-in: connect at once, without the back-off built up while
  // the server refused.
  reconnectNow() {
    this.failures = 0;
    if (this.socket !== null && this.socket.readyState <= WebSocket.OPEN) return;
    if (this.timer !== null) this.retryNow();
  }

  // After a sign-out: the open socket goes at once (its close handshake may
  // take long), and the next one asks anew.
  restart() {
    const socket = this.socket;
    if (socket === null) return;
    this.socket = null;
    socket.close();
    this.failures = 0;
    this.connect();
  }

  retryNow() {
    if (this.timer === null) return;
    clearTimeout(this.timer);
    this.timer = null;
    this.connect();
  }

  connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    this.onState('connecting');
    let socket;
    try {
      socket = new WebSocket(`${scheme}//${location.host}${this.path}`);
    } catch {
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    let opened = false;
    socket.addEventListener('open', () => {
      opened = true;
      const reopened = this.opened;
      this.opened = true;
      this.failures = 0;
      this.onState('open', {reopened});
    });
    socket.addEventListener('message', (event) => {
      let value;
      try {
        value = JSON.parse(event.data);
      } catch {
        return;  // a malformed message is not worth dropping the feed for
      }
      this.onMessage(value);
    });
    socket.addEventListener('close', () => {
      if (this.socket !== socket) return;
      this.socket = null;
      // A refused upgrade does not show the page its status: the retry says
      // the feed never opened, so the page can ask over HTTP why.
      this.scheduleRetry({refused: !opened});
    });
  }

  scheduleRetry({refused = false} = {}) {
    const base = Math.min(MAX_DELAY_MS, FIRST_DELAY_MS * 2 ** this.failures);
    // Jitter keeps many open consoles from reconnecting in lockstep after a restart.
    const delay = Math.round(base * (0.75 + Math.random() * 0.5));
    this.failures = Math.min(this.failures + 1, 16);
    this.onState('retrying', {delay, refused});
    this.timer = setTimeout(() => {
      this.timer = null;
      this.connect();
    }, delay);
  }
}
