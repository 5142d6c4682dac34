import { useEffect, useState } from "preact/hooks";
import { onClock } from "../live";

/** A label computed from the time; re-renders only when its text changes. */
export function Clock(props: { render: (nowMs: number) => string; class?: string; title?: string }) {
  const [label, setLabel] = useState(() => props.render(Date.now()));
  useEffect(() => {
    setLabel(props.render(Date.now()));
    return onClock((now) => setLabel(props.render(now)));
  }, [props.render]);
  return label ? (
    <span class={props.class} title={props.title}>
      {label}
    </span>
  ) : null;
}
