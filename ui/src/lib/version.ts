declare const __KORVEL_UPDATE_ORIGIN__: string;

// Scheme and host of the update feed (a build setting).
export const updateOrigin: string = __KORVEL_UPDATE_ORIGIN__;
