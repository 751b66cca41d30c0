// The one interface through which a conversation reads replies aloud. Talk mode supplies the real
// voice; until then the silent implementation accepts every call and plays nothing.

export interface ReadAloud {
  /** A turn begins whose reply may be spoken. */
  beginTurn(): void;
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
}

export const silentReadAloud: ReadAloud = {
  beginTurn() {},
  chunk: () => false,
  finishTurn() {},
  stop() {},
  unlock: () => Promise.resolve(true),
  speak: () => Promise.resolve(),
};
