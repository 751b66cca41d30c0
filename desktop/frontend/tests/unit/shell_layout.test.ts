// Shell rules: the room a page address opens.
import { describe, expect, it } from 'vitest';
import { roomFromPath } from '../../src/shell/layout';

describe('room address', () => {
  const id = '0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d';
  it.each([
    [`/rooms/${id}`, id], [`/rooms/${id}/`, id], [`/rooms/${id.toUpperCase()}`, id], [`/rooms/${id}//`, null], [`/rooms/${id}/x`, null],
    ['/rooms/', null], ['/rooms/abc', null], [`/room/${id}`, null], [`/x/rooms/${id}`, null], [`/rooms/${id.slice(1)}`, null], ['/', null],
  ] as Array<[string, string | null]>)('%s opens %s', (path, room) => expect(roomFromPath(path)).toBe(room));
});
