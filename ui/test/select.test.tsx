import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { Select } from "../src/components/ui";
import type { SelectOption } from "../src/components/ui";
import { mount } from "./helpers";

afterEach(() => (document.body.innerHTML = ""));

const MODELS: SelectOption[] = [
  { value: "", label: "기본값 (sonnet)" },
  { value: "sonnet", label: "sonnet" },
  { value: "opus", label: "opus" },
];

const theSelect = () => document.querySelector("select")!;
const choose = (v: string) =>
  act(() => {
    theSelect().value = v;
    theSelect().dispatchEvent(new Event("change", { bubbles: true }));
  });

describe("Select", () => {
  it("shows the options in order with the value chosen, and only the attributes it was given", () => {
    mount(<Select name="model" value="opus" onChange={() => {}} options={MODELS} />);
    const s = theSelect();
    expect([...s.options].map((o) => [o.value, o.textContent])).toEqual([
      ["", "기본값 (sonnet)"],
      ["sonnet", "sonnet"],
      ["opus", "opus"],
    ]);
    expect(s.value).toBe("opus");
    expect(s.getAttribute("name")).toBe("model");
    expect(s.disabled).toBe(false);
    for (const absent of ["class", "aria-label", "disabled"]) expect(s.hasAttribute(absent), absent).toBe(false);
  });

  it("names itself, takes a class and can be switched off", () => {
    mount(<Select label="분류" class="narrow" disabled value="" onChange={() => {}} options={MODELS} />);
    const s = theSelect();
    expect(s.getAttribute("aria-label")).toBe("분류");
    expect(s.className).toBe("narrow");
    expect(s.disabled).toBe(true);
    expect(s.hasAttribute("name")).toBe(false);
  });

  it("hands the chosen value to onChange and follows the value it is given", () => {
    const onChange = vi.fn();
    const root = mount(<Select value="" onChange={onChange} options={MODELS} />).root;
    choose("opus");
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenCalledWith("opus");
    act(() => render(<Select value="sonnet" onChange={onChange} options={MODELS} />, root));
    expect(theSelect().value).toBe("sonnet");
  });

  it("keeps its value when the options arrive after it (a list loaded later)", () => {
    const root = mount(<Select value="opus" onChange={() => {}} options={[]} />).root;
    act(() => render(<Select value="opus" onChange={() => {}} options={MODELS} />, root));
    expect(theSelect().value).toBe("opus");
    // An option put in front of the chosen one (a chosen agent that is no longer listed).
    act(() => render(<Select value="opus" onChange={() => {}} options={[{ value: "old", label: "old" }, ...MODELS]} />, root));
    expect(theSelect().value).toBe("opus");
  });
});
