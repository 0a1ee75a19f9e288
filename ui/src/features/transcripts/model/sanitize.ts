// The one gate between transcript text (hostile: the assistant quotes web
// pages, files and tool output verbatim) and innerHTML.
import type { Config, DOMPurify } from 'dompurify';

export const ALLOWED_TAGS = [
  'p', 'br', 'strong', 'em', 'u', 's', 'del', 'code', 'pre', 'a', 'ul', 'ol', 'li', 'blockquote',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'td', 'th', 'img', 'hr', 'div', 'span',
];
// No style and no id: inline styles can lay a fake dialog over the window,
// and ids can clobber the page's own elements.
export const ALLOWED_ATTR = ['href', 'title', 'src', 'alt', 'class'];

export const SAFE_LINK = /^(?:https?:\/\/|mailto:)/i;
export const SAFE_IMAGE = /^data:image\/[a-z0-9.+-]+[;,]/i;

// Classes only as the highlighter writes them: the app's own utility classes
// ("fixed inset-0 z-50 ...") would otherwise let a transcript cover the page.
const TOKEN_KINDS = new Set(
  (
    'comment prolog doctype cdata punctuation namespace property tag boolean number constant symbol deleted ' +
    'selector attr-name string char builtin inserted operator entity url atrule attr-value keyword function ' +
    'class-name regex important variable parameter template-string interpolation interpolation-punctuation ' +
    'script decorator annotation generic macro shebang key null nil title bold italic strike code-snippet ' +
    'code-block generic-function function-variable method module control-flow char-class escape lifetime-annotation ' +
    'attribute directive directive-hash key-atrule'
  ).split(' '),
);
const LANGUAGE_CLASS = /^language-[a-z0-9+#_-]{1,40}$/i;

export function filterClasses(tag: string, value: string): string {
  const kept = value.split(/\s+/).filter((c) => {
    if (tag === 'pre' || tag === 'code') return LANGUAGE_CLASS.test(c);
    if (tag === 'span') return c === 'token' || TOKEN_KINDS.has(c);
    return false;
  });
  return kept.join(' ');
}

export const PURIFY_CONFIG: Config = {
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/)/i,
};

const configured = new WeakSet<DOMPurify>();

/** Adds the link, image and class rules to a sanitiser instance once. */
export function configurePurifier(purify: DOMPurify): DOMPurify {
  if (configured.has(purify)) return purify;
  purify.addHook('uponSanitizeAttribute', (node, data) => {
    const tag = node.nodeName.toLowerCase();
    const v = data.attrValue.trim();
    if (data.attrName === 'class') {
      data.attrValue = filterClasses(tag, v);
      if (!data.attrValue) data.keepAttr = false;
    } else if (data.attrName === 'href') {
      if (tag !== 'a' || !SAFE_LINK.test(v)) data.keepAttr = false;
    } else if (data.attrName === 'src') {
      if (tag !== 'img' || !SAFE_IMAGE.test(v)) data.keepAttr = false;
    }
  });
  purify.addHook('afterSanitizeAttributes', (node) => {
    // A picture from anywhere but the transcript itself would call out.
    if (node.nodeName.toLowerCase() === 'img' && !node.getAttribute('src')) node.remove();
  });
  configured.add(purify);
  return purify;
}
