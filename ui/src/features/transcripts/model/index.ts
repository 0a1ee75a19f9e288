// What the rest of the interface takes from here; the normalized transcript
// itself lives in lib/transcript and is passed on for the feature's callers.
export * from '../../../lib/transcript';
export { buildSessionContent, type SessionContent } from './sessionContent';
export * from './display';
export { TimelineProcessor } from './timelineProcessor';
export { TimelineProcessorRegistry, timelineRegistry } from './timelineProviders';
