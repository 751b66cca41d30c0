// An agent's computer on the fake product backend: the logs socket (text lines, JSON `log` and
// `error` events), the shell socket (byte frames, chosen close codes), the desktop token and a
// small desktop page, and agent files over the runner transport (list, write, delete).
//
//   const computer = serveComputer(fake, 'a1');
//   computer.logs.push('plain line');            // to every open logs socket
//   computer.shell.script.push((ws) => ws.close(1011, 'boom'));   // the next shell connection
//   computer.shell.refuse(503); … computer.shell.accept();        // upgrades fail meanwhile
//   computer.files.get('skills/x/SKILL.md')     // bytes written through files/transfer

export function serveComputer(fake, agentId, { desktopHost = `localhost:${fake.port}` } = {}) {
  const base = `/agents/deployments/${agentId}`;
  const logSockets = [];
  fake.answer(`${base}/logs/token`, { body: { ws_url: `${fake.wsOrigin}/ws/logs/${agentId}`, token: 'logs-token' } });
  fake.socket(`/ws/logs/${agentId}`, (ws) => logSockets.push(ws));
  const logs = {
    sockets: logSockets,
    push(line) {
      for (const ws of logSockets) if (ws.readyState === 1) ws.send(line);
    },
    event(value) {
      logs.push(JSON.stringify(value));
    },
  };

  // Each shell connection runs the next script, else stays open; the received frames are kept.
  const shell = { script: [], connections: [] };
  fake.answer(`${base}/shell/token`, { body: { ws_url: `${fake.wsOrigin}/ws/shell/${agentId}`, token: 'shell-token' } });
  const serveShell = (ws, record) => {
    shell.connections.push(record);
    const step = shell.script.shift();
    if (step) step(ws, record);
  };
  fake.socket(`/ws/shell/${agentId}`, serveShell);
  // Upgrades are refused with `status` until `accept()`.
  shell.refuse = (status) => fake.socket(`/ws/shell/${agentId}`, { status });
  shell.accept = () => fake.socket(`/ws/shell/${agentId}`, serveShell);

  // The desktop page lives on another origin than the app (localhost rather than 127.0.0.1).
  const desktop = { route: `http://${desktopHost}/desktop`, tokens: [] };
  fake.answer(`${base}/token`, {
    handle: () => ({ body: desktop.tokens.length > 1 ? desktop.tokens.shift() : desktop.tokens[0] ?? { token: 'desk' } }),
  });
  fake.answer('/desktop/vrell-desktop.html', {
    headers: { 'content-type': 'text/html' },
    // The page asks its parent for a fresh file token and shows the one it gets.
    body: '<!doctype html><title>desktop</title><body style="background:#123">desktop <button>inside</button> <span id="ft"></span><script>'
      + 'addEventListener("message", (e) => { if (e.data && e.data.type === "vrell-desktop:ft") document.getElementById("ft").textContent = `file token ${e.data.token}`; });'
      + 'parent.postMessage({ type: "vrell-desktop:ft-refresh" }, "*");</script></body>',
  });

  // Agent files over the runner transport.
  const files = new Map();
  fake.answer(`${base}/files/token`, { body: { transport: 'runner', executor: 'docker', max_bytes: 1 << 20, chunk_bytes: 1 << 16 } });
  fake.answer(`${base}/files/transfer`, {
    handle(request) {
      const op = JSON.parse(request.body.toString());
      if (op.op === 'write') {
        const before = op.offset === 0 ? Buffer.alloc(0) : files.get(op.path) ?? Buffer.alloc(0);
        files.set(op.path, Buffer.concat([before, Buffer.from(op.data, 'base64')]));
      }
      return { body: { ok: true } };
    },
  });
  const deleted = [];
  fake.answer(`${base}/files/delete`, {
    handle(request) {
      const { path } = JSON.parse(request.body.toString());
      deleted.push(path);
      for (const key of [...files.keys()]) if (key === path || key.startsWith(`${path}/`)) files.delete(key);
      return { status: 204 };
    },
  });
  fake.answer(`${base}/files/list`, {
    handle(request) {
      const { path } = JSON.parse(request.body.toString());
      const prefix = path ? `${path.replace(/\/+$/, '')}/` : '';
      const entries = new Map();
      for (const key of files.keys()) {
        if (!key.startsWith(prefix)) continue;
        const [name, ...rest] = key.slice(prefix.length).split('/');
        entries.set(name, rest.length ? 'dir' : 'file');
      }
      return { body: { entries: [...entries].map(([name, type]) => ({ name, type })) } };
    },
  });
  return { logs, shell, desktop, files, deleted };
}
