// Rooms on the fake product backend: one room with its conversations, history read newest-first,
// sends (with replies), reactions answered with the message's metadata, the room's grants, member
// enrolment, room edits and status, new conversations, and the session observer with room
// activity (`/ws?mode=observe`), which records typing signals and relays pushed messages.
//
// const room = serveRoom(fake, { room: { id: 'r1', title: 'Launch', status: 'live' }, sessions: [...] });
// room.push('rs1', { body: 'hi', sender: {...} });   // stored and sent to the session's observers
// room.activity('rs1', [{ kind: 'agent', id: 'a1', expiresInMs: 5000 }]);

export function serveRoom(fake, { room, sessions, me = 'u1', grants = [], member = null }) {
  const state = {
    room: { agents: [], ...room },
    sessions: sessions.map((s) => ({ room_id: room.id, owner_id: me, ...s })),
    rows: new Map(),
    grants: [...grants],
    typing: [],
    observers: new Map(),
  };
  let seq = 0;
  const json = (r) => (r.body.length ? JSON.parse(r.body.toString()) : {});

  const reactions = (sid, row) => fake.answer(`/agents/sessions/${sid}/room/messages/${row.acp.messageId}/reactions`, {
    handle(r) {
      const meta = row.acp.meta ?? { reactions: {} };
      const emoji = r.method === 'POST' ? json(r).emoji : new URLSearchParams(r.query).get('emoji');
      const who = new Set(meta.reactions[emoji] ?? []);
      if (r.method === 'POST') who.add(me);
      else who.delete(me);
      meta.reactions[emoji] = [...who];
      row.acp.meta = meta;
      return { body: { meta } };
    },
  });

  /** Stores a message of `sid` and sends it to the session's observers. */
  const push = (sid, message) => {
    seq += 1;
    const row = {
      session_id: sid, seq, role: 'user',
      acp: { type: 'room_message', messageId: `m${seq}`, createdAt: new Date().toISOString(), sender: { id: me, name: 'Ann', kind: 'user' }, ...message },
    };
    state.rows.get(sid).push(row);
    reactions(sid, row);
    for (const ws of state.observers.get(sid) ?? []) ws.send(JSON.stringify({ message: row }));
    return row;
  };

  const serveSession = (s) => {
    state.rows.set(s.session_id, state.rows.get(s.session_id) ?? []);
    fake.answer(`/agents/sessions/${s.session_id}/messages`, {
      handle: () => ({ body: { items: [...state.rows.get(s.session_id)].reverse(), has_more: false, next_cursor: null } }),
    });
    fake.answer(`/agents/sessions/${s.session_id}/room/messages`, {
      handle(r) {
        const body = json(r);
        push(s.session_id, { body: body.body, replyTo: body.reply_to ?? null });
        return { status: 201, body: { ok: true } };
      },
    });
  };
  state.sessions.forEach(serveSession);

  const sessionsNow = () => state.sessions.map((s) => ({ ...s, status: state.room.status }));
  fake.answer('/agents/me', { body: { user_id: me } });
  fake.answer(`/agents/rooms/${room.id}`, {
    handle(r) {
      if (r.method === 'PATCH') Object.assign(state.room, json(r));
      return { body: state.room };
    },
  });
  fake.answer(`/agents/rooms/${room.id}/sessions`, {
    handle(r) {
      if (r.method !== 'POST') return { body: { items: sessionsNow() } };
      const agent = json(r).agent_id;
      const made = { room_id: room.id, session_id: `rs${state.sessions.length + 1}`, owner_id: me, title: `With ${agent}`, agents: [{ agent_id: agent, name: agent }] };
      state.sessions.push(made);
      serveSession(made);
      return { status: 201, body: made };
    },
  });
  fake.answer(`/agents/rooms/${room.id}/grants`, { handle: () => ({ body: { items: state.grants } }) });
  fake.answer(`/agents/rooms/${room.id}/members`, {
    handle() {
      if (!member) return { status: 404, body: { detail: 'No account with that e-mail' } };
      state.grants.push(member);
      return { status: 201, body: member };
    },
  });

  fake.socket('/ws', (ws, record) => {
    if (new URLSearchParams(record.query).get('mode') !== 'observe') return ws.close();
    ws.send(JSON.stringify({ type: 'ready' }));
    ws.on('message', (data) => {
      const frame = JSON.parse(data.toString());
      if (frame.type === 'sessionSubscribe') {
        const list = state.observers.get(frame.sessionId) ?? [];
        state.observers.set(frame.sessionId, [...list, ws]);
        ws.on('close', () => state.observers.set(frame.sessionId, (state.observers.get(frame.sessionId) ?? []).filter((w) => w !== ws)));
        ws.send(JSON.stringify({ type: 'sessionSubscribed', requestId: frame.requestId, sessionId: frame.sessionId, roomActivity: frame.roomActivity === true }));
      } else if (frame.type === 'roomTyping') {
        state.typing.push(frame);
      }
    });
  });

  return {
    state,
    push,
    activity(sid, actors) {
      for (const ws of state.observers.get(sid) ?? []) ws.send(JSON.stringify({ type: 'roomActivity', sessionId: sid, actors }));
    },
    observed: (sid) => (state.observers.get(sid) ?? []).length,
  };
}
