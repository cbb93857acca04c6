// Small DOM helpers. Every value from the server goes in as text, never as
// markup: device and controller names come from outside.

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class')
      node.className = value;
    else if (key === 'text')
      node.textContent = value;
    else if (key === 'dataset')
      Object.assign(node.dataset, value);
    else if (key.startsWith('on'))
      node.addEventListener(key.slice(2), value);
    else
      node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const ZERO_TIME = '0001-01-01T00:00:00Z';

export function formatTime(text) {
  if (!text || text === ZERO_TIME) return '—';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  });
}

export function clockTime(date) {
  return date.toLocaleTimeString(
      undefined, {hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false});
}

// An identifier shown short, with the whole of it as the tooltip and for copying.
export function shortId(id) {
  if (!id) return el('span', {class: 'muted', text: '—'});
  return el('code', {class: 'id', title: id, text: id.length > 8 ? `${id.slice(0, 8)}…` : id});
}
