// The app's shared pieces, built on the design system's kits.
export { AppTheme } from './AppTheme';
export { useAppearance, setAppearance, appearance, subscribeAppearance, type Appearance } from './appearance';
export { AgentAvatar, IconAvatar, AVATAR_ICONS } from './AgentAvatar';
export { CopyButton } from './CopyButton';
export { copyText } from './copy';
export { MarkdownText } from './LazyMarkdown';
export { MessageLayout, messageTime } from './Message';
export { StateBadge, stateColor, stateLabel } from './StateBadge';
export { Details, EmptyState, ErrorState, LoadingState } from './states';
export { openLink, safeHref } from './links';
export { ErrorText } from './ErrorText';
export { plainError, type PlainError } from './plain_error';
export { Modal } from './Modal';
export { BrandMark } from './BrandMark';
