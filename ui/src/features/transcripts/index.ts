// The transcript feature: model (parsers, timelines), loading, and the view.
export * from './model';
export { sumDiffStats } from './model/viewRules';
export { useSessionContent, sessionContentKey, loadSessionContent } from './api/useSessionContent';
export { useActiveDiffStats, activeDiffStatsKey } from './api/useActiveDiffStats';
export { TranscriptTab } from './components/TranscriptTab';
export { TranscriptControls } from './components/TranscriptControls';
export { TranscriptList } from './components/TranscriptList';
export { MessageCard, ToolPairRow } from './components/MessageCard';
export { ContentBlockList } from './components/ContentBlockList';
export { MarkdownText } from './components/MarkdownText';
export { ActiveSessionCard, type ActiveSession, type Rating, type RatingControlProps } from './components/ActiveSessionCard';
export { useTranscriptSettings } from './components/useTranscriptSettings';
