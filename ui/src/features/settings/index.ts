// The signed-in user, which most views read.
export { avatarLetter, displayName, useAuth, userFromConfig, type AuthUser } from './api/auth';
export { LogoutButton } from './components/LogoutButton';
