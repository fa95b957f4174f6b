// The relay of the stand-in WebView2 runtime (WebView2Loader.dll of this folder): the Linux side
// that owns a real Chromium (Debian's, through playwright-core) and shows in it what the program
// under Wine asks its web view to show.
//
// The stand-in connects over loopback TCP and speaks JSON lines; its first line must carry the
// relay's secret, else the connection is dropped. Each createView opens a page in a browser
// context of its own. A document given as a string (NavigateToString) is served from the relay's
// loopback HTTP server, once, under an unguessable path, with a sandbox policy: like a WebView2
// document from a string it has an opaque origin, so localStorage is refused and nothing of it
// outlives the page. Scripts the program adds for document creation run before the page's own;
// window.chrome.webview.postMessage reaches the program as WebMessageReceived, ExecuteScript
// and PostWebMessageAsJson reach the page, each view's requests strictly in order.
import { randomBytes } from 'node:crypto';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

// The browser tests' own launch: Debian's Chromium, headless, talking to nobody but loopback.
import { launchBrowser } from '../../browser/support.mjs';

// What a line may hold: a page or a script; far above anything the program sends.
const lineLimit = 64 * 1024 * 1024;
const documentPolicy = 'sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads';

// window.chrome.webview as WebView2 gives it to a page; the first script of every document.
const webviewShim = `(() => {
  const post = window.__standinPostMessage;
  const listeners = new Set();
  const webview = {
    postMessage(message) {
      const json = JSON.stringify(message);
      if (json === undefined) throw new TypeError('postMessage: the message is not JSON');
      post(json);
    },
    addEventListener(type, listener) { if (type === 'message' && typeof listener === 'function') listeners.add(listener); },
    removeEventListener(type, listener) { if (type === 'message') listeners.delete(listener); },
  };
  Object.defineProperty(webview, '__deliver', { value: (json) => {
    const event = new MessageEvent('message', { data: JSON.parse(json) });
    for (const listener of [...listeners]) listener.call(webview, event);
  } });
  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, 'webview', { value: Object.freeze(webview) });
})();`;

async function evaluateInPage(page, script) {
  // ExecuteScript runs the text as a global script and answers the JSON of its last value.
  return page.evaluate((text) => {
    const value = (0, eval)(text);
    const json = JSON.stringify(value);
    return json === undefined ? 'null' : json;
  }, script);
}

// One page of one stand-in web view: its state as the program set it, and its request queue.
class RelayView {
  constructor(session, id, rect) {
    this.session = session;
    this.id = id;
    this.state = { visible: true, bounds: rect, parentMoves: 0, focus: 0, settings: {}, closed: false,
      cancelledNavigations: [], newWindows: [] };
    this.documents = 0;
    this.queue = Promise.resolve();
    this.pendingNavigations = new Map();
    this.loaded = null;
  }

  async open(browser) {
    const [left, top, right, bottom] = this.state.bounds;
    this.context = await browser.newContext({ viewport: { width: Math.max(right - left, 320), height: Math.max(bottom - top, 240) } });
    this.page = await this.context.newPage();
    await this.page.exposeBinding('__standinPostMessage', (_source, json) => {
      if (typeof json !== 'string' || json.length > lineLimit) return;
      this.session.send({ op: 'message', view: this.id, json, source: this.source });
    });
    await this.page.addInitScript({ content: webviewShim });
    this.page.on('crash', () => this.session.send({ op: 'processFailed', view: this.id, kind: 1 }));
    this.page.on('popup', (popup) => {
      this.state.newWindows.push(popup.url());
      this.session.send({ op: 'newWindow', view: this.id, uri: popup.url() });
      popup.close().catch(() => {});
    });
    await this.page.route('**/*', (route) => this.routeRequest(route));
    this.source = 'about:blank';
  }

  // A navigation of the main frame to anywhere but the relay's own documents waits for the
  // program's NavigationStarting answer.
  async routeRequest(route) {
    const request = route.request();
    const url = request.url();
    if (!request.isNavigationRequest() || request.frame() !== this.page.mainFrame() || this.session.relay.isOwnDocument(url)) {
      return route.continue();
    }
    const id = this.session.nextNavigation++;
    const decision = new Promise((resolve) => this.pendingNavigations.set(id, resolve));
    this.session.send({ op: 'navigationStarting', view: this.id, id, uri: url, userInitiated: true });
    const cancel = await decision;
    if (cancel) {
      this.state.cancelledNavigations.push(url);
      return route.abort('aborted');
    }
    this.source = url;
    return route.continue();
  }

  enqueue(work) {
    this.queue = this.queue.then(work).catch((error) => {
      if (!this.state.closed) this.session.relay.log(`view ${this.id}: ${error.message}`);
    });
  }

  handle(message) {
    switch (message.op) {
      case 'addScript':
        return this.enqueue(() => this.page.addInitScript({ content: String(message.script) }));
      case 'navigate':
        return this.enqueue(() => this.navigate(message));
      case 'execute':
        return this.enqueue(() => this.execute(message));
      case 'post':
        return this.enqueue(() => this.page.evaluate((json) => window.chrome.webview.__deliver(json), String(message.json)));
      case 'reload':
        return this.enqueue(() => this.page.reload());
      case 'visible':
        this.state.visible = message.value === true;
        return undefined;
      case 'bounds':
        this.state.bounds = message.rect;
        return this.enqueue(() => this.resize());
      case 'parentMoved':
        this.state.parentMoves += 1;
        return undefined;
      case 'focus':
        this.state.focus += 1;
        return undefined;
      case 'settings':
        this.state.settings = message.values;
        return undefined;
      case 'navigationDecision': {
        const resolve = this.pendingNavigations.get(message.id);
        this.pendingNavigations.delete(message.id);
        return resolve && resolve(message.cancel === true);
      }
      case 'navigationCancelled':
        this.state.cancelledNavigations.push(message.uri);
        return undefined;
      case 'closeView':
        return this.close();
      default:
        return undefined;
    }
  }

  async navigate(message) {
    let url = message.url;
    if (typeof message.html === 'string') {
      url = this.session.relay.serveDocument(message.html);
      this.source = 'about:blank';
      this.documents += 1;
    } else {
      this.source = url;
    }
    await this.page.goto(url, { waitUntil: 'load' });
  }

  async execute(message) {
    let reply;
    try {
      reply = { json: await evaluateInPage(this.page, String(message.script)) };
    } catch (error) {
      reply = { error: error.message };
    }
    this.session.send({ op: 'executed', view: this.id, id: message.id, ...reply });
  }

  async resize() {
    const [left, top, right, bottom] = this.state.bounds;
    if (right - left > 0 && bottom - top > 0) await this.page.setViewportSize({ width: right - left, height: bottom - top });
  }

  async crashRenderer() {
    const cdp = await this.context.newCDPSession(this.page);
    // Not awaited: the answer never comes, the renderer is gone.
    cdp.send('Page.crash').catch(() => {});
  }

  close() {
    if (this.state.closed) return;
    this.state.closed = true;
    for (const resolve of this.pendingNavigations.values()) resolve(true);
    this.pendingNavigations.clear();
    this.context.close().catch(() => {});
  }
}

// One connection of the stand-in (one WebView2 environment of the program).
class RelaySession {
  constructor(relay, socket) {
    this.relay = relay;
    this.socket = socket;
    this.views = new Map();
    this.nextNavigation = 1;
    this.greeted = false;
    this.buffer = '';
  }

  send(message) {
    if (!this.socket.destroyed) this.socket.write(`${JSON.stringify(message)}\n`);
  }

  receive(chunk) {
    this.buffer += chunk;
    if (this.buffer.length > lineLimit) return this.socket.destroy();
    for (let end; (end = this.buffer.indexOf('\n')) >= 0;) {
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 1);
      let message;
      try { message = JSON.parse(line); } catch { return this.socket.destroy(); }
      if (!this.greeted) {
        if (message.op !== 'hello' || message.secret !== this.relay.secret) return this.socket.destroy();
        this.greeted = true;
        this.hello = message;
        this.relay.sessions.push(this);
        continue;
      }
      this.dispatch(message);
    }
    return undefined;
  }

  dispatch(message) {
    if (message.op === 'createView') {
      const view = new RelayView(this, message.view, message.rect);
      this.views.set(message.view, view);
      view.enqueue(() => view.open(this.relay.browser));
      this.relay.viewCreated(view);
      return;
    }
    const view = this.views.get(message.view);
    if (view) view.handle(message);
  }

  end() {
    for (const view of this.views.values()) view.close();
  }
}

export class Relay {
  static async start({ log = () => {} } = {}) {
    const relay = new Relay(log);
    await relay.listen();
    return relay;
  }

  constructor(log) {
    this.log = log;
    this.secret = randomBytes(24).toString('hex');
    this.documentPrefix = `/${randomBytes(16).toString('hex')}/`;
    this.documents = new Map();
    this.sessions = [];
    this.views = [];
    this.waiters = [];
    this.nextDocument = 1;
  }

  async listen() {
    this.browser = await launchBrowser();
    this.http = createHttpServer((request, response) => this.serve(request, response));
    await new Promise((resolve) => this.http.listen(0, '127.0.0.1', resolve));
    this.httpOrigin = `http://127.0.0.1:${this.http.address().port}`;
    this.tcp = createTcpServer((socket) => {
      const session = new RelaySession(this, socket);
      socket.setEncoding('utf8');
      socket.on('data', (chunk) => session.receive(chunk));
      socket.on('close', () => session.end());
      socket.on('error', () => {});
    });
    await new Promise((resolve) => this.tcp.listen(0, '127.0.0.1', resolve));
    this.port = this.tcp.address().port;
  }

  // What the stand-in under Wine needs to find this relay.
  environment() {
    return { TAVRIX_WEBVIEW2_RELAY_PORT: String(this.port), TAVRIX_WEBVIEW2_RELAY_SECRET: this.secret };
  }

  serveDocument(html) {
    const path = `${this.documentPrefix}${this.nextDocument++}`;
    this.documents.set(path, html);
    return `${this.httpOrigin}${path}`;
  }

  isOwnDocument(url) {
    return url.startsWith(`${this.httpOrigin}${this.documentPrefix}`);
  }

  serve(request, response) {
    const html = this.documents.get(request.url);
    if (html === undefined) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': documentPolicy,
      'Cache-Control': 'no-store' });
    response.end(html);
  }

  viewCreated(view) {
    this.views.push(view);
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  // Waits until `condition()` gives a value (checked whenever a view appears and every 50 ms).
  async waitFor(condition, what, timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await condition();
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await Promise.race([sleep(50), new Promise((resolve) => this.waiters.push(resolve))]);
    }
  }

  liveViews() {
    return this.views.filter((view) => !view.state.closed);
  }

  async stop() {
    for (const session of this.sessions) session.socket.destroy();
    await new Promise((resolve) => this.tcp.close(resolve));
    await new Promise((resolve) => this.http.close(resolve));
    await this.browser.close();
  }
}
