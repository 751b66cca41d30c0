// Reading-order controls in names: taken out of every agent, room, sender, attachment and file
// name shown, so that "Support\u202Etnega" cannot pass for "Supportagent".
import { describe, expect, it } from 'vitest';
import { hasBidiControls, plainName } from '../../src/ui/kit/bidi';
import { mapAgent } from '../../src/api/agents';
import { composerPlaceholder, roomTitle } from '../../src/rooms/rules';
import { roomItem } from '../../src/rooms/history';
import { visibleEntries, workspaceFileName } from '../../src/files/rules';

const CONTROLS = ['\u202A', '\u202B', '\u202C', '\u202D', '\u202E', '\u2066', '\u2067', '\u2068', '\u2069', '\u200E', '\u200F', '\u061C'];

describe('bidi controls in names', () => {
  it.each(CONTROLS.map((c) => [c.codePointAt(0)!.toString(16)]))('U+%s is taken out', (hex) => {
    const c = String.fromCodePoint(parseInt(hex, 16));
    expect(plainName(`Support${c}tnega${c}`)).toBe('Supporttnega');
    expect(hasBidiControls(`a${c}`)).toBe(true);
  });

  it('leaves other text, right-to-left letters included, as it is', () => {
    expect(plainName('שלום Alpha – ✓')).toBe('שלום Alpha – ✓');
    expect(hasBidiControls('plain')).toBe(false);
    expect(hasBidiControls('plain')).toBe(false);
  });

  it('an agent, a room, a sender, an attachment and a file show their names without them', () => {
    expect(mapAgent({ id: 'a1', name: 'Support\u202Etnega' }).name).toBe('Supporttnega');
    expect(mapAgent({ id: 'a1', display_name: '\u202E\u2066', name: 'Plain' }).name).toBe('Plain');
    expect(roomTitle('Launch\u202E nalp')).toBe('Launch nalp');
    expect(roomTitle('\u202E')).toBe('Untitled room');
    expect(composerPlaceholder('Launch\u202E', false)).toBe('Message Launch or @mention');
    const item = roomItem({ seq: 1, acp: { type: 'room_message', sender: { id: 'u2', name: 'Ann\u202Enimda', kind: 'user' }, body: 'hi', attachments: [{ id: 'f1', name: 'cod.\u202Etxt.exe' }] } }, null)!;
    expect(item.senderName).toBe('Annnimda');
    expect(item.attachments[0].name).toBe('cod.txt.exe');
    expect(visibleEntries([{ name: 'report\u202Efdp.exe', path: 'report\u202Efdp.exe', type: 'file' }])[0]).toEqual({ name: 'reportfdp.exe', path: 'report\u202Efdp.exe', type: 'file' });
    expect(workspaceFileName({ path: 'docs/a\u202Eb.md' })).toBe('ab.md');
  });
});
