// The session list as other views show it.
export { useLocalSessions, useSessionTotals } from './api/localSessions';
export { SessionCardList } from './components/SessionCardList';
