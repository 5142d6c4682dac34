import { useEffect, useRef, useState } from "preact/hooks";
import { onClock } from "../live";

/** A label computed from the time. It is computed while rendering, and the shared clock
 *  re-renders it only when its text would change, so hundreds of labels stay cheap. */
export function Clock(props: { render: (nowMs: number) => string; class?: string; title?: string }) {
  const [, bump] = useState(0);
  const label = props.render(Date.now());
  const shown = useRef(label);
  shown.current = label;
  const render = useRef(props.render);
  render.current = props.render;
  useEffect(() => onClock((now) => render.current(now) !== shown.current && bump((n) => n + 1)), []);
  return label ? (
    <span class={props.class} title={props.title}>
      {label}
    </span>
  ) : null;
}
