// File sizes as the views write them.

const UNITS = ['B', 'KB', 'MB', 'GB'];

/** One decimal without a trailing ".0", in B, KB, MB or GB: 1.5 KB, 2 KB. */
export function byteSize(size: number): string {
  if (size === 0) return '0 B';
  const i = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(size) / Math.log(1024))));
  const v = Math.round((size / 1024 ** i) * 10) / 10;
  return `${String(v).replace(/\.0$/, '')} ${UNITS[i]}`;
}

/** Always one decimal above a kilobyte, up to MB: 1023 B, 1.0 KB, 3.0 MB. */
export function byteSizeFixed(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}
