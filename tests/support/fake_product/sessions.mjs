// Native session discovery on the fake product backend. GET /sessions/discovery?agent_id= answers
// the status the test holds for that agent (a 503 while it holds null); POST records the request
// and, unless the test queued a failure, marks discovery running. Agents the test did not name
// get 404.
export function serveDiscovery(fake, statuses) {
  const state = { statuses: { ...statuses }, posts: [], failNext: 0 };
  fake.answer('/agents/sessions/discovery', {
    handle(request) {
      const agentId = new URLSearchParams(request.query).get('agent_id');
      if (!agentId || !(agentId in state.statuses)) return { status: 404, body: { detail: 'Unknown agent' } };
      if (request.method === 'POST') {
        state.posts.push(agentId);
        if (state.failNext > 0) {
          state.failNext--;
          return { status: 500, body: { detail: 'discovery queue down' } };
        }
        state.statuses[agentId] = { ...(state.statuses[agentId] ?? {}), status: 'running' };
        return { status: 202, body: state.statuses[agentId] };
      }
      const status = state.statuses[agentId];
      return status === null ? { status: 503, body: { detail: 'Discovery status unavailable' } } : { body: status };
    },
  });
  return state;
}
