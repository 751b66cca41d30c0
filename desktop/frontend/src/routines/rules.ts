// Scheduled jobs as the user sees them: the schedule form, time entry, the cron or one-shot time
// sent to the backend, the way back from a stored job to the form, and the schedule sentences.
// Every time is UTC.

export type Frequency = 'none' | 'daily' | 'weekdays' | 'weekly' | 'monthly' | 'annually';

export const FREQUENCIES: Array<[Frequency, string]> = [
  ['none', "Doesn't repeat"], ['daily', 'Daily'], ['weekdays', 'Weekdays'], ['weekly', 'Weekly'],
  ['monthly', 'Monthly'], ['annually', 'Annually'],
];

export const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
/** The picker lists Monday first. */
export const WEEKDAY_ORDER = [1, 2, 3, 4, 5, 6, 0];
export const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];
export const MAX_DAY = 28;

export interface ScheduleForm {
  frequency: Frequency;
  weekday: number;
  dayOfMonth: number;
  month: number;
  /** `HH:MM`, 24-hour. */
  time: string;
  /** `YYYY-MM-DD`; one-shot jobs only. */
  date: string;
  rawCron: string;
}

export interface Routine {
  id: string;
  user_id?: string | null;
  agent_id: string;
  name?: string | null;
  cron?: string | null;
  prompt: string;
  enabled: boolean;
  run_at?: string | null;
  session_id?: string | null;
  next_run_at?: string | null;
  created_at?: string | null;
  updated_at?: string | null;
}

export const TIME_HINT = 'Use a time like 9:00 AM or 21:00';
export const CRON_FIELDS_ERROR = 'Cron expressions need exactly 5 fields, e.g. 0 9 * * 1-5';
export const DEFAULT_TIME = '09:00';

const pad = (n: number) => String(n).padStart(2, '0');

export function utcDate(now: Date): string {
  return `${now.getUTCFullYear()}-${pad(now.getUTCMonth() + 1)}-${pad(now.getUTCDate())}`;
}

/** A new job: weekly on Monday at 09:00, with today's UTC date ready for a one-shot. */
export function newForm(now = new Date()): ScheduleForm {
  return { frequency: 'weekly', weekday: 1, dayOfMonth: 1, month: 1, time: DEFAULT_TIME, date: utcDate(now), rawCron: '' };
}

/** Typed time → `HH:MM`, or null when it is not a time ("9", "930", "12am", "21.5", "9:30 pm"). */
export function parseTime(text: string): string | null {
  let t = text.toLowerCase().replace(/\s+/g, '');
  let suffix: 'am' | 'pm' | null = null;
  const m = /(a\.m\.|p\.m\.|am|pm)$/.exec(t);
  if (m) {
    suffix = m[1].startsWith('a') ? 'am' : 'pm';
    t = t.slice(0, -m[1].length);
  }
  const parts = /^(\d{1,4})(?:[:.](\d{1,2}))?$/.exec(t);
  if (!parts) return null;
  let hour: number;
  let minute: number;
  if (parts[2] !== undefined) {
    hour = Number(parts[1]);
    minute = Number(parts[2]);
  } else if (parts[1].length <= 2) {
    hour = Number(parts[1]);
    minute = 0;
  } else {
    hour = Number(parts[1].slice(0, -2));
    minute = Number(parts[1].slice(-2));
  }
  if (minute > 59) return null;
  if (suffix) {
    if (hour < 1 || hour > 12) return null;
    hour = (hour % 12) + (suffix === 'pm' ? 12 : 0);
  } else if (hour > 23) return null;
  return `${pad(hour)}:${pad(minute)}`;
}

function splitTime(time: string): [number, number] {
  const m = /^(\d{1,2}):(\d{2})$/.exec(time);
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return [9, 0];
  return [Number(m[1]), Number(m[2])];
}

/** `HH:MM` on a 12-hour clock: "9:05 AM", "12:00 PM", "12:30 AM". */
export function formatTime(time: string): string {
  const [h, m] = splitTime(time);
  return `${h % 12 === 0 ? 12 : h % 12}:${pad(m)} ${h < 12 ? 'AM' : 'PM'}`;
}

export function ordinal(n: number): string {
  const rest = n % 100;
  if (rest >= 11 && rest <= 13) return `${n}th`;
  return `${n}${({ 1: 'st', 2: 'nd', 3: 'rd' } as Record<number, string>)[n % 10] ?? 'th'}`;
}

const clamp = (n: number, lo: number, hi: number) => (Number.isFinite(n) ? Math.min(hi, Math.max(lo, Math.trunc(n))) : lo);

export function cronFields(cron: string): string[] {
  return cron.trim().split(/\s+/).filter(Boolean);
}

function validDate(date: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return false;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

export type Schedule = { cron: string; run_at: null } | { cron: null; run_at: string } | { error: string };

/** What the form sends: a cron (picker or raw) or a one-shot `run_at`. */
export function scheduleOf(form: ScheduleForm): Schedule {
  if (form.rawCron.trim()) {
    if (cronFields(form.rawCron).length !== 5) return { error: CRON_FIELDS_ERROR };
    return { cron: form.rawCron, run_at: null };
  }
  const [h, m] = splitTime(form.time || DEFAULT_TIME);
  if (form.frequency === 'none') {
    if (!validDate(form.date)) return { error: 'Pick a date for a job that does not repeat.' };
    const [y, mo, d] = form.date.split('-').map(Number);
    return { cron: null, run_at: new Date(Date.UTC(y, mo - 1, d, h, m)).toISOString() };
  }
  const day = clamp(form.dayOfMonth, 1, MAX_DAY);
  const tail: Record<Exclude<Frequency, 'none'>, string> = {
    daily: '* * *',
    weekdays: '* * 1-5',
    weekly: `* * ${clamp(form.weekday, 0, 6)}`,
    monthly: `${day} * *`,
    annually: `${day} ${clamp(form.month, 1, 12)} *`,
  };
  return { cron: `${m} ${h} ${tail[form.frequency]}`, run_at: null };
}

const isNumber = (f: string) => /^\d+$/.test(f);

/** A stored job back in the form; a cron the pickers cannot show stays raw. */
export function formOf(job: Pick<Routine, 'cron' | 'run_at'>, now = new Date()): ScheduleForm {
  const form = newForm(now);
  if (job.run_at) {
    const at = new Date(job.run_at);
    if (!Number.isNaN(at.getTime())) {
      return { ...form, frequency: 'none', date: utcDate(at), time: `${pad(at.getUTCHours())}:${pad(at.getUTCMinutes())}` };
    }
  }
  const cron = job.cron ?? '';
  const f = cronFields(cron);
  if (f.length === 5 && isNumber(f[0]) && isNumber(f[1]) && Number(f[0]) % 15 === 0 && Number(f[0]) < 60 && Number(f[1]) <= 23) {
    const time = `${pad(Number(f[1]))}:${pad(Number(f[0]))}`;
    const [, , dom, mon, dow] = f;
    const day = Number(dom);
    if (dom === '*' && mon === '*' && dow === '1-5') return { ...form, frequency: 'weekdays', time };
    if (dom === '*' && mon === '*' && dow === '*') return { ...form, frequency: 'daily', time };
    if (dom === '*' && mon === '*' && /^[0-6]$/.test(dow)) return { ...form, frequency: 'weekly', weekday: Number(dow), time };
    if (isNumber(dom) && day >= 1 && day <= MAX_DAY && dow === '*') {
      if (mon === '*') return { ...form, frequency: 'monthly', dayOfMonth: day, time };
      if (isNumber(mon) && Number(mon) >= 1 && Number(mon) <= 12) return { ...form, frequency: 'annually', dayOfMonth: day, month: Number(mon), time };
    }
  }
  return cron.trim() ? { ...form, rawCron: cron } : form;
}

/** The sentence under the form ("Scheduled for: {sentence} UTC"). */
export function formSentence(form: ScheduleForm): string {
  if (form.rawCron.trim()) return `Custom schedule: ${form.rawCron.trim()}`;
  const time = formatTime(form.time || DEFAULT_TIME);
  const day = clamp(form.dayOfMonth, 1, MAX_DAY);
  switch (form.frequency) {
    case 'none': return validDate(form.date) ? `Once on ${form.date} at ${time}` : 'Once — pick a date';
    case 'daily': return `Every day at ${time}`;
    case 'weekdays': return `Weekdays at ${time}`;
    case 'weekly': return `${WEEKDAYS[clamp(form.weekday, 0, 6)]}s at ${time}`;
    case 'monthly': return `Monthly on the ${ordinal(day)} at ${time}`;
    case 'annually': return `${MONTHS[clamp(form.month, 1, 12) - 1]} ${ordinal(day)} at ${time}`;
  }
}

/** The sentence of a stored cron; one the sentences cannot say is returned unchanged. */
export function cronSentence(cron: string): string {
  const f = cronFields(cron);
  if (f.length !== 5 || !isNumber(f[0]) || Number(f[0]) > 59) return cron;
  const [min, hour, dom, mon, dow] = f;
  if (hour === '*' && dom === '*' && mon === '*' && dow === '*') return `Hourly at :${pad(Number(min))}`;
  if (!isNumber(hour) || Number(hour) > 23) return cron;
  const time = formatTime(`${pad(Number(hour))}:${pad(Number(min))}`);
  const day = Number(dom);
  if (dom === '*' && mon === '*') {
    if (dow === '*') return `Every day at ${time}`;
    if (dow === '1-5') return `Weekdays at ${time}`;
    if (/^[0-6]$/.test(dow)) return `${WEEKDAYS[Number(dow)]}s at ${time}`;
    return cron;
  }
  if (isNumber(dom) && day >= 1 && day <= 31 && dow === '*') {
    if (mon === '*') return `Monthly on the ${ordinal(day)} at ${time}`;
    if (isNumber(mon) && Number(mon) >= 1 && Number(mon) <= 12) return `${MONTHS[Number(mon) - 1]} ${ordinal(day)} at ${time}`;
  }
  return cron;
}

/** A job's line on lists: "Paused", or its sentence followed by " UTC". */
export function routineSentence(job: Pick<Routine, 'cron' | 'run_at' | 'enabled'>): string {
  if (!job.enabled) return 'Paused';
  if (job.run_at) {
    const at = new Date(job.run_at);
    if (!Number.isNaN(at.getTime())) {
      return `Once on ${utcDate(at)} at ${formatTime(`${pad(at.getUTCHours())}:${pad(at.getUTCMinutes())}`)} UTC`;
    }
  }
  return `${cronSentence(job.cron ?? '')} UTC`;
}

export interface RoutineDraft {
  prompt: string;
  name: string;
  sessionId: string;
  form: ScheduleForm;
}

/** The POST body of a new job; null fields are left out. */
export function createBody(agentId: string, draft: RoutineDraft): Record<string, unknown> | { error: string } {
  const schedule = scheduleOf(draft.form);
  if ('error' in schedule) return schedule;
  const body: Record<string, unknown> = { agent_id: agentId, prompt: draft.prompt, enabled: true };
  if (schedule.cron) body.cron = schedule.cron;
  if (schedule.run_at) body.run_at = schedule.run_at;
  if (draft.name.trim()) body.name = draft.name.trim();
  if (draft.sessionId) body.session_id = draft.sessionId;
  return body;
}

const blankToNull = (v: string | null | undefined) => (v === undefined || v === null || v.trim() === '' ? null : v);

/** The PATCH body of an edited job: only changed fields, an emptied one as null. */
export function updateBody(job: Routine, draft: RoutineDraft): Record<string, unknown> | { error: string } {
  const schedule = scheduleOf(draft.form);
  if ('error' in schedule) return schedule;
  const next: Record<string, string | null> = {
    prompt: draft.prompt,
    name: blankToNull(draft.name.trim()),
    session_id: blankToNull(draft.sessionId),
    cron: schedule.cron,
    run_at: schedule.run_at,
  };
  const body: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(next)) {
    const before = key === 'prompt' ? job.prompt : blankToNull(job[key as keyof Routine] as string | null | undefined);
    if (key === 'run_at' && before && value && new Date(before).getTime() === new Date(value).getTime()) continue;
    if (before !== value) body[key] = value;
  }
  return body;
}

/** Save is offered when the prompt is not empty and the schedule is valid. */
export function canSave(draft: RoutineDraft): boolean {
  return draft.prompt.trim() !== '' && !('error' in scheduleOf(draft.form));
}

export const TEMPLATES: Array<[string, string]> = [
  ['Weekday standup summary…', 'Summarise what changed since yesterday and what is planned today, as a short standup note.'],
  ['Weekly OKR digest…', 'Collect this week\'s progress on our objectives and key results and write a short digest.'],
  ['Daily inbox triage…', 'Go through today\'s new messages, group them by urgency and draft replies for the urgent ones.'],
  ['Meeting prep brief…', 'Prepare a brief for today\'s meetings: who attends, open questions and the context I need.'],
  ['Month-end expense nudge…', 'Remind me of expense reports and receipts still missing for this month.'],
];

/** The two templates shown at rotation step `step`. */
export function templatesAt(step: number): Array<[string, string]> {
  const n = TEMPLATES.length;
  const i = ((step * 2) % n + n) % n;
  return [TEMPLATES[i], TEMPLATES[(i + 1) % n]];
}
