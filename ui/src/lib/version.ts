// The program's version, put in by the build (see vite.config.ts).
declare const __KORVEL_VERSION__: string;

export const appVersion: string = __KORVEL_VERSION__;
