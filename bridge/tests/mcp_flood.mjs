// Connection floods from a local process without the credential, shared by the MCP limit tests
// and the flood benchmark.
import net from 'node:net';

// `count` connections of a local process without the credential: each sends `head` on connecting,
// then one byte every 100 ms when `drip` is set, and is replaced by a new one once the server
// closes it. Returns a function that stops the flood.
export function flood(port, count, { head, drip = false }) {
  let stopped = false;
  const sockets = new Set();
  const open = () => {
    if (stopped) return;
    // Kept open after the server's FIN: the old connection lingers (5 s at most) beside its successor.
    const socket = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
    sockets.add(socket);
    let timer;
    let replaced = false;
    const replace = () => {
      if (replaced) return;
      replaced = true;
      setImmediate(open);
    };
    socket.on('connect', () => {
      socket.write(head);
      if (drip) timer = setInterval(() => socket.write('x'), 100);
    });
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('end', () => {
      replace();
      setTimeout(() => socket.destroy(), 5000).unref();
    });
    socket.on('close', () => {
      clearInterval(timer);
      sockets.delete(socket);
      replace();
    });
  };
  for (let i = 0; i < count; i++) open();
  return () => {
    stopped = true;
    for (const socket of sockets) socket.destroy();
  };
}
