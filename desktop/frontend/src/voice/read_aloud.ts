// The one interface through which a conversation reads replies aloud: silent by default, or the
// read-aloud speaker (sentences synthesised and played in order) once a voice path is given.
import type { Speaker } from './speaker';

export interface ReadAloud {
  /** A turn begins whose reply may be spoken; `voice` when its message was sent by voice. */
  beginTurn(voice?: boolean): void;
  /** A chunk of the reply; true when it is being spoken. */
  chunk(text: string): boolean;
  /** The reply completed: speak what is left. */
  finishTurn(): void;
  /** Stops whatever plays. */
  stop(): void;
  /** Unlocks playback (a user gesture); false when the page refuses. */
  unlock(): Promise<boolean>;
  /** Speaks one whole text (a replay); resolves when it ended or was stopped. */
  speak(text: string): Promise<void>;
  /** Whether anything is still being spoken (checked every 250 ms while a message plays). */
  active?(): boolean;
}

export const silentReadAloud: ReadAloud = {
  beginTurn() {},
  chunk: () => false,
  finishTurn() {},
  stop() {},
  unlock: () => Promise.resolve(true),
  speak: () => Promise.resolve(),
};

/** The speaker behind the conversation's interface; `unlock` is the player's, `talk` whether talk mode is on. */
export function speakerReadAloud(speaker: Speaker, unlock: () => Promise<boolean> = () => Promise.resolve(true),
  talk: () => boolean = () => false): ReadAloud {
  return {
    beginTurn: () => speaker.start(true, talk()),
    chunk(text) {
      speaker.push(text);
      return speaker.state === 'streaming';
    },
    finishTurn: () => speaker.finish(),
    stop: () => speaker.stop(),
    unlock,
    speak(text) {
      speaker.start(true, false);
      speaker.push(text);
      speaker.finish();
      return speaker.settled();
    },
  };
}
