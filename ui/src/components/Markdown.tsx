import { useMemo } from 'react';
import { marked } from 'marked';
import DOMPurify from 'dompurify';

// GitHub-flavoured Markdown, sanitised; links leave the app.
export function Markdown({ text, className = '' }: { text: string; className?: string }) {
  const html = useMemo(() => {
    const raw = marked.parse(text, { gfm: true, async: false }) as string;
    const clean = DOMPurify.sanitize(raw);
    const doc = new DOMParser().parseFromString(clean, 'text/html');
    doc.querySelectorAll('a').forEach((a) => {
      a.setAttribute('target', '_blank');
      a.setAttribute('rel', 'noopener noreferrer');
    });
    return doc.body.innerHTML;
  }, [text]);
  return <div className={`markdown-body ${className}`} dangerouslySetInnerHTML={{ __html: html }} />;
}
