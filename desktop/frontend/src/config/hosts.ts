// The backend's host names; the same values as sdk/config's constants (a test compares them).
export const PRODUCTION_API_HOST = 'api.quellan.com';
export const DEVELOPMENT_API_HOST = 'api.dev.quellan.com';
export const PRODUCTION_AGENTS_HOST = 'agents.quellan.com';
export const DEVELOPMENT_AGENTS_HOST = 'agents.dev.quellan.com';
export const SECOND_PRODUCTION_API_HOST = 'api.vrell.app';
export const SECOND_DEVELOPMENT_API_HOSTS = ['api.dev.vrell.app', 'api.staging.vrell.app'];

export const PRODUCTION_HOSTS = [PRODUCTION_API_HOST, SECOND_PRODUCTION_API_HOST];
export const DEVELOPMENT_HOSTS = [DEVELOPMENT_API_HOST, ...SECOND_DEVELOPMENT_API_HOSTS];

export const DEFAULT_API_BASE = `https://${PRODUCTION_API_HOST}`;
export const PRODUCTION_AGENTS_BASE = `https://${PRODUCTION_API_HOST}/agents`;
export const DEVELOPMENT_AGENTS_BASE = `https://${DEVELOPMENT_API_HOST}/agents`;
export const PRODUCTION_AGENTS_WS = `wss://${PRODUCTION_AGENTS_HOST}/ws`;
export const DEVELOPMENT_AGENTS_WS = `wss://${DEVELOPMENT_AGENTS_HOST}/ws`;

// The product's privacy policy ("How we use your data").
export const PRIVACY_PAGE = 'https://quellan.com/privacy';

// The public release page ("Download from GitHub").
export const RELEASE_PAGE = 'https://github.com/quellan/quellan-desktop/releases/latest';

// The supported Mirel relays: the community relay (the default), the development and the internal
// relay; the same hosts as sdk/config's kMirelRelayHosts (a test compares them).
export const MIREL_RELAY_HOSTS = ['relay.mirel.quellan.com', 'relay.dev.mirel.quellan.com', 'relay.internal.mirel.quellan.com'];
export const MIREL_RELAY_URLS = MIREL_RELAY_HOSTS.map((host) => `wss://${host}`);
