import { useEffect, useMemo, useState, type MouseEvent } from 'react';
import { openExternal } from '../../../lib/openExternal';
import { renderMarkdownToHtml } from '../model/renderMarkdown';
import { SAFE_LINK } from '../model/sanitize';
import { looksLikeMarkdown, MAX_BYTES, MAX_LINES, truncateText } from '../model/viewRules';
import './markdown.css';

// Links in rendered text never navigate the app's own page: the safe ones
// go to the system browser, the rest do nothing.
function onLinkClick(e: MouseEvent<HTMLElement>) {
  const a = (e.target as Element).closest?.('a');
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute('href') ?? '';
  if (SAFE_LINK.test(href)) openExternal(href).catch((err) => console.warn('Failed to open link:', err));
}

export function MarkdownText({
  content,
  allowRaw = true,
  maxLines = MAX_LINES,
  maxBytes = MAX_BYTES,
}: {
  content: string;
  allowRaw?: boolean;
  maxLines?: number;
  maxBytes?: number;
}) {
  const [expanded, setExpanded] = useState(false);
  const [raw, setRaw] = useState(false);
  const cut = useMemo(() => truncateText(content, maxLines, maxBytes), [content, maxLines, maxBytes]);
  const markdown = useMemo(() => looksLikeMarkdown(content), [content]);
  const shown = expanded ? content : cut.text;
  const [html, setHtml] = useState('');

  useEffect(() => {
    if (!markdown || raw) return;
    let live = true;
    setHtml('');
    renderMarkdownToHtml(shown).then((h) => live && setHtml(h));
    return () => {
      live = false;
    };
  }, [shown, markdown, raw]);

  const hidden = cut.totalLines - cut.keptLines;
  return (
    <div className="group relative">
      {markdown && !raw ? (
        html ? (
          <div className="markdown-rendered" onClick={onLinkClick} dangerouslySetInnerHTML={{ __html: html }} />
        ) : (
          <div className="text-sm opacity-70">Loading markdown...</div>
        )
      ) : (
        <pre className="whitespace-pre-wrap break-words text-sm font-mono">{shown}</pre>
      )}
      {cut.truncated && (
        <button type="button" className="btn btn-link btn-xs px-0 underline" onClick={() => setExpanded(!expanded)}>
          {expanded ? 'Show Less' : `Show More (${hidden} more lines)`}
        </button>
      )}
      {allowRaw && markdown && (
        <button
          type="button"
          className="btn btn-ghost btn-xs absolute right-0 top-0 opacity-0 group-hover:opacity-100"
          title={raw ? 'Show rendered markdown' : 'Show raw text'}
          onClick={() => setRaw(!raw)}
        >
          {raw ? 'MD' : 'RAW'}
        </button>
      )}
    </div>
  );
}
