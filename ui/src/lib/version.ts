// The program's version, put in by the build (see vite.config.ts).
declare const __KORVEL_VERSION__: string;

export const appVersion: string = __KORVEL_VERSION__;

declare const __KORVEL_UPDATE_ORIGIN__: string;

// Scheme and host of the update feed (a build setting).
export const updateOrigin: string = __KORVEL_UPDATE_ORIGIN__;
