// The backend's routines (scheduled jobs) on the routines base: reads tried up to 3 times, writes once.
import { serviceBase } from '../api/endpoints';
import { HttpClient } from '../api/http';
import type { Credentials } from '../api/credentials';
import type { Routine } from './rules';

export function routinesHttp(credentials: Credentials, fetchImpl?: typeof fetch): HttpClient {
  return new HttpClient(serviceBase(credentials.api_base, 'routines'), credentials.token, fetchImpl);
}

/** A list answer: an array, or {routines: array}. */
export function parseRoutines(body: unknown): Routine[] {
  const list = Array.isArray(body) ? body : Array.isArray((body as { routines?: unknown })?.routines) ? (body as { routines: unknown[] }).routines : null;
  if (!list) throw new Error('Routines response must be an array.');
  return list as Routine[];
}

export async function listRoutines(http: HttpClient, agentId: string, signal?: AbortSignal): Promise<Routine[]> {
  return parseRoutines(await http.request({ path: '', query: { agent_id: agentId }, signal }));
}

export function createRoutine(http: HttpClient, body: Record<string, unknown>): Promise<Routine> {
  return http.request({ method: 'POST', path: '', json: body, attempts: 1 });
}

export function updateRoutine(http: HttpClient, id: string, body: Record<string, unknown>): Promise<Routine> {
  return http.request({ method: 'PATCH', path: `/${encodeURIComponent(id)}`, json: body, attempts: 1 });
}

export function deleteRoutine(http: HttpClient, id: string): Promise<void> {
  return http.request({ method: 'DELETE', path: `/${encodeURIComponent(id)}`, attempts: 1 });
}
