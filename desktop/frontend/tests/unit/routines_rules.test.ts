// Scheduled jobs: time entry, the 12-hour display, ordinals, the form's cron or one-shot time,
// the stored job back in the form, the sentences, and the create and update bodies.
import { describe, expect, it } from 'vitest';
import {
  canSave, createBody, cronSentence, formOf, formSentence, formatTime, newForm, ordinal, parseTime, routineSentence,
  scheduleOf, templatesAt, updateBody, CRON_FIELDS_ERROR, type Routine, type ScheduleForm,
} from '../../src/routines/rules';

const now = new Date('2026-03-04T22:30:00Z');
const form = (over: Partial<ScheduleForm>): ScheduleForm => ({ ...newForm(now), ...over });

describe('time entry', () => {
  it.each([
    ['9', '09:00'], ['930', '09:30'], ['12am', '00:00'], ['21.5', '21:05'], ['12pm', '12:00'], ['9:30 PM', '21:30'],
    ['9 p.m.', '21:00'], ['7A.M.', '07:00'], ['2359', '23:59'], ['0:00', '00:00'], [' 1 : 05 ', '01:05'], ['13pm', null],
    ['0am', null], ['24', null], ['960', null], ['9:60', null], ['12345', null], ['nine', null], ['', null], ['9:5:1', null],
  ])('%j reads as %j', (text, expected) => expect(parseTime(text)).toBe(expected));

  it.each([
    ['00:00', '12:00 AM'], ['00:30', '12:30 AM'], ['09:05', '9:05 AM'], ['11:59', '11:59 AM'], ['12:00', '12:00 PM'],
    ['13:15', '1:15 PM'], ['23:45', '11:45 PM'],
  ])('%s shows as %s', (time, shown) => expect(formatTime(time)).toBe(shown));
});

it.each([
  [1, '1st'], [2, '2nd'], [3, '3rd'], [4, '4th'], [10, '10th'], [11, '11th'], [12, '12th'], [13, '13th'], [21, '21st'],
  [22, '22nd'], [23, '23rd'], [24, '24th'], [28, '28th'], [31, '31st'], [111, '111th'], [112, '112th'], [101, '101st'],
])('ordinal %i is %s', (n, text) => expect(ordinal(n)).toBe(text));

describe('form to schedule and sentence', () => {
  it.each<[Partial<ScheduleForm>, object, string]>([
    [{ frequency: 'daily', time: '07:15' }, { cron: '15 7 * * *', run_at: null }, 'Every day at 7:15 AM'],
    [{ frequency: 'weekdays', time: '08:30' }, { cron: '30 8 * * 1-5', run_at: null }, 'Weekdays at 8:30 AM'],
    [{}, { cron: '0 9 * * 1', run_at: null }, 'Mondays at 9:00 AM'],
    [{ frequency: 'weekly', weekday: 0, time: '18:00' }, { cron: '0 18 * * 0', run_at: null }, 'Sundays at 6:00 PM'],
    [{ frequency: 'weekly', weekday: 9 }, { cron: '0 9 * * 6', run_at: null }, 'Saturdays at 9:00 AM'],
    [{ frequency: 'monthly', dayOfMonth: 22 }, { cron: '0 9 22 * *', run_at: null }, 'Monthly on the 22nd at 9:00 AM'],
    [{ frequency: 'monthly', dayOfMonth: 31 }, { cron: '0 9 28 * *', run_at: null }, 'Monthly on the 28th at 9:00 AM'],
    [{ frequency: 'annually', dayOfMonth: 13, month: 12, time: '00:00' }, { cron: '0 0 13 12 *', run_at: null }, 'December 13th at 12:00 AM'],
    [{ frequency: 'annually', dayOfMonth: 1, month: 0 }, { cron: '0 9 1 1 *', run_at: null }, 'January 1st at 9:00 AM'],
    [{ frequency: 'daily', time: '' }, { cron: '0 9 * * *', run_at: null }, 'Every day at 9:00 AM'],
    [{ frequency: 'none', date: '2026-03-05', time: '21:05' }, { cron: null, run_at: '2026-03-05T21:05:00.000Z' }, 'Once on 2026-03-05 at 9:05 PM'],
    [{ frequency: 'none', date: '2026-02-30' }, { error: 'Pick a date for a job that does not repeat.' }, 'Once — pick a date'],
    [{ frequency: 'none', date: '' }, { error: 'Pick a date for a job that does not repeat.' }, 'Once — pick a date'],
    [{ frequency: 'daily', rawCron: '*/5 * * * *' }, { cron: '*/5 * * * *', run_at: null }, 'Custom schedule: */5 * * * *'],
    [{ frequency: 'none', date: '', rawCron: ' 0 9 * * 1-5 ' }, { cron: ' 0 9 * * 1-5 ', run_at: null }, 'Custom schedule: 0 9 * * 1-5'],
    [{ rawCron: '0 9 * *' }, { error: CRON_FIELDS_ERROR }, 'Custom schedule: 0 9 * *'],
    [{ rawCron: '0 9 * * 1 2' }, { error: CRON_FIELDS_ERROR }, 'Custom schedule: 0 9 * * 1 2'],
  ])('%j', (over, schedule, sentence) => {
    expect(scheduleOf(form(over))).toEqual(schedule);
    expect(formSentence(form(over))).toBe(sentence);
  });

  it('starts as weekly on Monday at 09:00 with today\'s UTC date', () => {
    expect(newForm(new Date('2026-03-04T23:59:00-05:00'))).toEqual({
      frequency: 'weekly', weekday: 1, dayOfMonth: 1, month: 1, time: '09:00', date: '2026-03-05', rawCron: '',
    });
  });
});

describe('stored job back in the form', () => {
  it.each<[Pick<Routine, 'cron' | 'run_at'>, Partial<ScheduleForm>]>([
    [{ cron: '30 8 * * 1-5' }, { frequency: 'weekdays', time: '08:30' }],
    [{ cron: '10 8 * * 1-5' }, { rawCron: '10 8 * * 1-5' }],
    [{ cron: '45 23 * * *' }, { frequency: 'daily', time: '23:45' }],
    [{ cron: '0 24 * * *' }, { rawCron: '0 24 * * *' }],
    [{ cron: '0 9 * * 0' }, { frequency: 'weekly', weekday: 0 }],
    [{ cron: '0 9 * * 7' }, { rawCron: '0 9 * * 7' }],
    [{ cron: '15 6 28 * *' }, { frequency: 'monthly', dayOfMonth: 28, time: '06:15' }],
    [{ cron: '0 9 29 * *' }, { rawCron: '0 9 29 * *' }],
    [{ cron: '0 9 13 12 *' }, { frequency: 'annually', dayOfMonth: 13, month: 12 }],
    [{ cron: '0 9 13 13 *' }, { rawCron: '0 9 13 13 *' }],
    [{ cron: '0 9 1 * 1' }, { rawCron: '0 9 1 * 1' }],
    [{ cron: '*/15 9 * * *' }, { rawCron: '*/15 9 * * *' }],
    [{ cron: null, run_at: '2026-05-01T21:05:00Z' }, { frequency: 'none', date: '2026-05-01', time: '21:05' }],
    [{ cron: '0 9 * * 1', run_at: '2026-05-01T06:00:00+02:00' }, { frequency: 'none', date: '2026-05-01', time: '04:00' }],
  ])('%j opens as %j', (job, expected) => expect(formOf(job, now)).toEqual(form(expected)));

  it('round-trips every picker schedule', () => {
    for (const over of [{ frequency: 'daily' }, { frequency: 'weekdays', time: '23:45' }, { frequency: 'weekly', weekday: 3 },
      { frequency: 'monthly', dayOfMonth: 11 }, { frequency: 'annually', dayOfMonth: 2, month: 7 }] as Partial<ScheduleForm>[]) {
      const schedule = scheduleOf(form(over)) as { cron: string };
      expect(formOf({ cron: schedule.cron }, now)).toEqual(form(over));
    }
  });
});

describe('sentences of stored jobs', () => {
  it.each([
    ['5 * * * *', 'Hourly at :05'], ['30 * * * *', 'Hourly at :30'], ['10 8 * * 1-5', 'Weekdays at 8:10 AM'],
    ['0 12 * * *', 'Every day at 12:00 PM'], ['0 0 * * 3', 'Wednesdays at 12:00 AM'], ['0 9 1 * *', 'Monthly on the 1st at 9:00 AM'],
    ['0 9 11 * *', 'Monthly on the 11th at 9:00 AM'], ['0 9 21 3 *', 'March 21st at 9:00 AM'], ['0 9 23 * *', 'Monthly on the 23rd at 9:00 AM'],
    ['*/5 * * * *', '*/5 * * * *'], ['0 9 * * 1,3', '0 9 * * 1,3'], ['0 9 * *', '0 9 * *'], ['5 */2 * * *', '5 */2 * * *'],
    ['61 * * * *', '61 * * * *'], ['@daily', '@daily'],
  ])('%s → %s', (cron, sentence) => expect(cronSentence(cron)).toBe(sentence));

  it.each<[Pick<Routine, 'cron' | 'run_at' | 'enabled'>, string]>([
    [{ cron: '0 9 * * 1-5', enabled: true }, 'Weekdays at 9:00 AM UTC'],
    [{ cron: '0 9 * * 1-5', enabled: false }, 'Paused'],
    [{ cron: null, run_at: '2026-05-01T13:30:00Z', enabled: true }, 'Once on 2026-05-01 at 1:30 PM UTC'],
    [{ cron: '0 9 * * 1,3', enabled: true }, '0 9 * * 1,3 UTC'],
  ])('%j lists as %s', (job, text) => expect(routineSentence(job)).toBe(text));
});

describe('bodies', () => {
  const job: Routine = { id: 'r1', agent_id: 'a1', name: 'Standup', cron: '0 9 * * 1-5', prompt: 'Sum up', enabled: true, run_at: null, session_id: 's1' };
  const draft = (over: object = {}) => ({ prompt: 'Sum up', name: 'Standup', sessionId: 's1', form: formOf(job, now), ...over });

  it.each<[object, object]>([
    [{}, {}],
    [{ name: '' }, { name: null }],
    [{ name: '  ' }, { name: null }],
    [{ sessionId: '' }, { session_id: null }],
    [{ prompt: 'Sum up more' }, { prompt: 'Sum up more' }],
    [{ form: form({ frequency: 'daily', time: '09:00' }) }, { cron: '0 9 * * *' }],
    [{ form: form({ frequency: 'none', date: '2026-04-01', time: '10:00' }) }, { cron: null, run_at: '2026-04-01T10:00:00.000Z' }],
    [{ form: form({ rawCron: '0 9 *' }) }, { error: CRON_FIELDS_ERROR }],
  ])('an edit %j sends %j', (over, body) => expect(updateBody(job, draft(over))).toEqual(body));

  it('keeps an unchanged one-shot time written another way out of the update', () => {
    const once: Routine = { ...job, cron: null, run_at: '2026-04-01T10:00:00Z' };
    expect(updateBody(once, { prompt: 'Sum up', name: 'Standup', sessionId: 's1', form: formOf(once, now) })).toEqual({});
  });

  it.each<[object, object]>([
    [{ prompt: 'Go', name: '', sessionId: '', form: newForm(now) }, { agent_id: 'a1', prompt: 'Go', enabled: true, cron: '0 9 * * 1' }],
    [{ prompt: 'Go', name: ' N ', sessionId: 's9', form: form({ frequency: 'none', date: '2026-03-05' }) },
      { agent_id: 'a1', prompt: 'Go', enabled: true, run_at: '2026-03-05T09:00:00.000Z', name: 'N', session_id: 's9' }],
  ])('a new job %j posts %j', (d, body) => expect(createBody('a1', d as never)).toEqual(body));

  it.each<[object, boolean]>([
    [{ prompt: 'Go', form: newForm(now) }, true],
    [{ prompt: '  ', form: newForm(now) }, false],
    [{ prompt: 'Go', form: form({ rawCron: '1 2 3' }) }, false],
    [{ prompt: 'Go', form: form({ frequency: 'none', date: '' }) }, false],
  ])('save offered for %j: %s', (d, ok) => expect(canSave({ name: '', sessionId: '', ...d } as never)).toBe(ok));

  it('rotates the templates two at a time', () => {
    expect(templatesAt(0).map(([l]) => l)).toEqual(['Weekday standup summary…', 'Weekly OKR digest…']);
    expect(templatesAt(2).map(([l]) => l)).toEqual(['Month-end expense nudge…', 'Weekday standup summary…']);
  });
});
